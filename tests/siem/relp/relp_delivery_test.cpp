// RELP delivery against a real rsyslogd with imrelp: each record arrives as
// the line the TCP target would send (without its line feed), the batch counts
// as sent only once every message was acknowledged, and failures and
// cancellation end the send without a false success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <chrono>

#include "exceptions/exceptions.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/relp/relp_log_sender.hpp"
#include "siem/support/batches.hpp"
#include "support/rsyslog_server.hpp"
#include "support/run_coroutine.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
using config::QuvelaEndpointTypeConfig;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::json_batch_of;

// `{port}` stays a placeholder because the port is known only once a server is set up. The snippet
// also refers to a ruleset named siem that it doesn't define, so it works only inside a
// configuration that does.
const char* const IMRELP =
    "module(load=\"imrelp\")\n"
    "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"{port}\" ruleset=\"siem\")";

// The settings type in the third member selects RELP. Format and envelope are left to the caller
// because the tests vary just these two and the port.
config::TargetConfig relp_target(int port, config::TargetFormat format,
                                 config::TargetEnvelope envelope) {
  return {"127.0.0.1", port, config::RelpTargetSettings{}, format, envelope};
}

// Runs the send to its end; the failure it ended with, if any.
std::exception_ptr send(RelpLogSender& sender, const LogBatch& batch) {
  // A new io_context for each call lets one sender serve several sends: nothing of an earlier run
  // is left queued, and the coroutine has ended before this context and the caller's batch go
  // away.
  asio::io_context io;
  return test_support::run_to_end(io, sender.send_log_batch(batch));
}

// The raw strings keep the JSON escapes, so `\n` becomes a real line feed only when the record is
// parsed. Pipe, equals sign and backslash are the characters CEF has to escape, the accented and
// Japanese text takes more bytes than characters, and createdAt comes with a fraction, without a
// zone and with a plain Z.
const std::vector<const char*> HOSTILE = {
    R"({"id":"1","createdAt":"2024-05-01T12:30:45.250Z","status":"denied","note":"a\nb | c=d \\ \"q\" Sécurité 日本"})",
    R"({"id":"2","createdAt":"2024-05-01 12:30:46","status":"allowed","user":{"name":"x|y=z\\"}})",
    R"({"id":"3","createdAt":"2024-05-01T12:30:47Z","event":"a=b|c\\d","status":"ok"})",
};

TEST(RelpDeliveryTest, MessagesAreTheTcpLinesByteForByteAndAcknowledged) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  test_support::RsyslogServer receiver(IMRELP);
  // Sending before the input is bound would be refused and look like a delivery failure, so the
  // test stops here with the server's diagnostics.
  ASSERT_TRUE(receiver.wait_listening()) << receiver.diagnostics();
  const auto batch = json_batch_of(HOSTILE);
  std::vector<std::string> expected;
  std::uint64_t expected_bytes = 0;
  std::vector<std::unique_ptr<RelpLogSender>> senders;
  // Two formats times two envelopes give four senders; with three records each, twelve lines are
  // expected.
  for (const auto format : {config::TargetFormat::JSON, config::TargetFormat::CEF})
    for (const auto envelope : {config::TargetEnvelope::RFC5424, config::TargetEnvelope::BARE}) {
      const auto target = relp_target(receiver.port(), format, envelope);
      // Sender and reference formatter must use the same fixed host name, otherwise the RFC 5424
      // headers would differ from machine to machine and from each other.
      const auto hostname = [] { return "collector01"; };
      auto sender = std::make_unique<RelpLogSender>(target, hostname);
      // The line a TCP target gets, less its line feed.
      const auto formatted =
          BatchFormatter(format, envelope, LineFraming::LINE_FEED, hostname()).format_batch(batch);
      for (const auto line : formatted.lines()) {
        // LINE_FEED framing ends each line with one byte that RELP doesn't carry. The text is
        // copied into a string because `formatted` is gone after this iteration.
        expected.emplace_back(line.substr(0, line.size() - 1));
        expected_bytes += line.size() - 1;
      }
      // Each send has finished, acknowledgements included, before the next sender is made. That is
      // why the received lines can be compared in loop order, without sorting.
      const auto failure = send(*sender, batch);
      ASSERT_FALSE(failure) << exceptions::error_details(failure);
      senders.push_back(std::move(sender));
    }
  EXPECT_EQ(receiver.wait_lines(expected.size()), expected) << receiver.diagnostics();
  std::uint64_t sent = 0;
  // The total is that of the messages alone: neither a line feed nor RELP's own framing is
  // counted. The senders were kept in the vector so that their counters can still be read here.
  for (const auto& sender : senders) sent += sender->sent_bytes();
  EXPECT_EQ(sent, expected_bytes);
}

TEST(RelpDeliveryTest, NoReceiverIsADeliveryErrorWithTheCause) {
  const int port = test_support::free_loopback_port();
  RelpLogSender sender(
      relp_target(port, config::TargetFormat::JSON, config::TargetEnvelope::RFC5424));
  const auto failure = send(sender, json_batch_of(HOSTILE));
  // This has to be an ASSERT: rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const exceptions::SiemDeliveryError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to send JSON log payloads to SIEM target 127.0.0.1:" +
                                         std::to_string(port) + ".");
    EXPECT_TRUE(e.cause());
  }
  // The counter covers acknowledged records only, so a refused connection leaves it at zero.
  EXPECT_EQ(sender.sent_bytes(), 0u);
}

TEST(RelpDeliveryTest, ProbeOpensAndClosesASessionWithoutARecord) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  test_support::RsyslogServer receiver(IMRELP);
  ASSERT_TRUE(receiver.wait_listening()) << receiver.diagnostics();
  RelpLogSender sender(
      relp_target(receiver.port(), config::TargetFormat::JSON, config::TargetEnvelope::BARE));
  // Each call builds its own io_context, so the same sender can be probed twice. The returned
  // pointer stays null when the probe ends without an exception.
  const auto probe = [&]() {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, sender.probe(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    return failure;
  };
  const auto failure = probe();
  EXPECT_FALSE(failure) << exceptions::error_details(failure);
  const int port = receiver.port();
  // With the process gone, the same sender and port now give the refused case, so the two probes
  // differ only in whether a receiver is there.
  receiver.kill_now();
  const auto refused = probe();
  ASSERT_TRUE(refused);
  try {
    std::rethrow_exception(refused);
  } catch (const exceptions::SiemDeliveryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to SIEM target 127.0.0.1:" + std::to_string(port) + ".");
  }
  // An opened and closed session must leave no line in the receiver's output, and the bytes
  // counter must not move either.
  EXPECT_EQ(receiver.lines(), std::vector<std::string>{});
  EXPECT_EQ(sender.sent_bytes(), 0u);
}

TEST(RelpDeliveryTest, EmptyBatchOpensNoSessionAndAFormatFailureComesFirst) {
  // Nothing listens on the port: either case would fail if it connected.
  const int port = test_support::free_loopback_port();
  RelpLogSender json(relp_target(port, config::TargetFormat::JSON, config::TargetEnvelope::BARE));
  EXPECT_FALSE(send(json, json_batch_of({})));
  RelpLogSender cef(relp_target(port, config::TargetFormat::CEF, config::TargetEnvelope::BARE));
  // `[1]` is valid JSON but an array, which has no fields to map to CEF, so the failure arises in
  // formatting.
  const auto failure = send(cef, json_batch_of({"[1]"}));
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const exceptions::SiemDeliveryError& e) {
    // Both kinds of failure are SiemDeliveryError, so only the text tells them apart: "Failed to
    // send" would mean that the sender had got as far as the connection.
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr("Failed to send")));
  }
}

// A receiver that stops answering: cancelling the send ends it (librelp gives
// up at its next wake-up) with the cancellation, not a delivery error.
TEST(RelpDeliveryTest, CancellationEndsASendWaitingOnAStoppedReceiver) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  test_support::RsyslogServer receiver(IMRELP);
  ASSERT_TRUE(receiver.wait_listening()) << receiver.diagnostics();
  // A stopped process keeps its listening socket, and the kernel still completes connections and
  // queues bytes for it. The sender therefore connects and then waits for an answer that doesn't
  // come.
  receiver.signal(SIGSTOP);
  RelpLogSender sender(
      relp_target(receiver.port(), config::TargetFormat::JSON, config::TargetEnvelope::BARE), {},
      1.0, 1.0);
  const auto batch = json_batch_of(HOSTILE);
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(io, sender.send_log_batch(batch),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   ended = true;
                 }));
  // Cancel once the session is waiting on the receiver.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Bytes in the receive queue show that the sender has written and that the stopped process
  // hasn't read them. The loop runs the context in 10 ms slices to check this, and the deadline
  // keeps a send that never gets there from hanging the test.
  while (test_support::receive_queue_on_port(receiver.port()).bytes == 0 &&
         std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(10));
  // A coroutine started with co_spawn reacts by default to terminal cancellation only; a weaker
  // type would be ignored.
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  // `failure` alone can't show that the handler ran, since null also stands for success.
  ASSERT_TRUE(ended);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // An exception of another type isn't caught here and fails the test, which keeps a
    // cancellation from being reported as a delivery error.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(sender.sent_bytes(), 0u);
}

}  // namespace
}  // namespace qls::siem
