// The factory picks the protocol's sender from the target's settings, and the
// TCP sender's own factory checks what it is given.
#include "siem/sender_factory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "exceptions/exceptions.hpp"
#include "siem/format/payload_formatter.hpp"
#include "siem/relp/relp_log_sender.hpp"
#include "siem/tcp/tcp_log_sender.hpp"

namespace qls::siem {
namespace {

TEST(SenderFactoryTest, EachProtocolGetsItsSender) {
  // The settings type in the third member decides the protocol; format and envelope keep their
  // defaults.
  const config::TargetConfig tcp{"h", 514, config::TcpTargetSettings{}};
  const config::TargetConfig tls{"h", 6514, config::TlsTargetSettings{}};
  const config::TargetConfig relp{"h", 2514, config::RelpTargetSettings{}};
  // Only the named option is set; the others keep their defaults, which the TLS case checks for
  // the time-out.
  const auto tcp_sender = make_sender(tcp, {.connection_timeout_seconds = 0.5});
  const auto* as_tcp = dynamic_cast<const TcpLogSender*>(tcp_sender.get());
  // dynamic_cast gives null for any other sender type, so the test must stop before the pointer is
  // used.
  ASSERT_NE(as_tcp, nullptr);
  EXPECT_EQ(as_tcp->connection_timeout_seconds(), 0.5);
  EXPECT_EQ(as_tcp->formatter().framing(), LineFraming::LINE_FEED);
  const auto tls_sender = make_sender(tls, {.hostname_provider = [] { return "collector01"; }});
  // TLS shares the TCP sender class; what differs here is the default framing, octet counting
  // instead of line feeds.
  const auto* as_tls = dynamic_cast<const TcpLogSender*>(tls_sender.get());
  ASSERT_NE(as_tls, nullptr);
  EXPECT_EQ(as_tls->connection_timeout_seconds(), DEFAULT_CONNECTION_TIMEOUT_SECONDS);
  EXPECT_EQ(as_tls->formatter().framing(), LineFraming::OCTET_COUNTING);
  EXPECT_EQ(as_tls->hostname(), "collector01");
  const auto relp_sender = make_sender(relp, {.answer_timeout_seconds = 3.0});
  const auto* as_relp = dynamic_cast<const RelpLogSender*>(relp_sender.get());
  ASSERT_NE(as_relp, nullptr);
  // The option arrives under another name: answer_timeout_seconds becomes the session's time-out.
  EXPECT_EQ(as_relp->session_settings().session_timeout_seconds, 3.0);
  // A zero time-out is refused when the sender is made, not at the first send.
  EXPECT_THROW(make_sender(relp, {.connection_timeout_seconds = 0.0}), std::invalid_argument);
}

TEST(SenderFactoryTest, TcpSenderCreationChecks) {
  const config::TargetConfig target{"h", 1, config::TcpTargetSettings{}};
  try {
    create_log_sender(target, {}, 0.0);
    // Reached only if nothing was thrown; FAIL() returns from the test and isn't caught below.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "connection_timeout_seconds must be greater than 0.");
  }
  EXPECT_THROW(create_log_sender(target, {}, -1.0), std::invalid_argument);
  const auto made = create_log_sender(target, {}, 0.25);
  EXPECT_EQ(made->connection_timeout_seconds(), 0.25);
  // Without a host name provider the sender falls back to the system's name.
  EXPECT_EQ(made->hostname(), system_hostname());
  try {
    // This factory makes TCP senders only, so a RELP target has to go through make_sender.
    create_log_sender({"h", 1, config::RelpTargetSettings{}});
    FAIL();
  } catch (const exceptions::SiemDeliveryError& e) {
    EXPECT_STREQ(e.what(), "Unsupported SIEM target protocol: RELP.");
  }
}

}  // namespace
}  // namespace qls::siem
