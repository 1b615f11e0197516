// TLS targets end to end: the built program against a real rsyslogd whose
// imtcp speaks TLS through the gtls stream driver. Every record of several
// pages arrives exactly once, as the very line the program formats (hostile
// values and a record longer than rsyslog's default message size included),
// with octet counting, with line feeds and with a client certificate; every
// refused connection names its cause, delivers nothing and saves no cursor.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "siem/format/batch_formatter.hpp"
#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"
#include "support/rsyslog_server.hpp"
#include "utils/fd.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string COLLECTOR = "tls-collector";

// One rsyslogd, three TLS inputs: {port} with the test CA's server
// certificate, {port2} that also requires a client certificate signed by the
// test CA, {port3} with an expired server certificate. Messages up to 64 KiB,
// control characters kept as received (rsyslog writes a tab as "#011" by
// default).
std::string tls_inputs() {
  const std::string c = test_certs_dir().string();
  const auto input = [&](const char* port, const char* auth, const char* server) {
    return fmt::format(
        "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{}\" ruleset=\"siem\" "
        "streamDriver.authMode=\"{}\" streamDriver.CAFile=\"{}/ca.pem\" "
        "streamDriver.CertFile=\"{}/{}.pem\" streamDriver.KeyFile=\"{}/{}.key\")\n",
        port, auth, c, c, server, c, server);
  };
  return std::string(
      "global(maxMessageSize=\"64k\" parser.escapeControlCharactersOnReceive=\"off\")\n"
      "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\")\n" +
      input("{port}", "anon", "server") + input("{port2}", "x509/certvalid", "server") +
      input("{port3}", "anon", "expired-server"));
}

// Records whose values hold what the formats must escape or carry through:
// line breaks, "|", "=", "\", quotes, non-ASCII; one is 9 KB long.
std::string hostile_records(const std::string& type, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += fmt::format(
        R"({{"id":"{}-{:05}","createdAt":"2026-12-01T10:{:02}:{:02}.{:03}Z","event":"User.Update",)"
        R"("status":"{}","actor":{{"id":"a{}","name":"Ève \"root\" | k=v \\ x\r\ny\tz 日本 🔐"}},)"
        R"("user":{{"name":"usér{}|=\\\n@example.com"}},"location":{{"ip":"10.0.0.{}"}},)"
        R"("note":"{}"}})"
        "\n",
        type, i, (i / 60) % 60, i % 60, i % 1000, i % 5 == 0 ? "denied" : "granted", i, i, i % 250,
        i == 7 ? std::string(9000, 'n') : std::string("short"));
  return out;
}

// The lines the program writes for these records, as rsyslog's %rawmsg%
// shows them (the framing taken off).
std::vector<std::string> expected_lines(const std::string& jsonl,
                                        config::QuvelaEndpointTypeConfig type,
                                        config::TargetFormat format,
                                        config::TargetEnvelope envelope) {
  const siem::BatchFormatter sender(format, envelope, siem::LineFraming::LINE_FEED, COLLECTOR);
  std::vector<std::string> out;
  std::istringstream in(jsonl);
  for (std::string text; std::getline(in, text);) {
    std::string line;
    sender.format_record(line, type, utils::json::parse(text));
    line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::string tls_job(const std::string& id, const std::string& type, int port,
                    const std::string& hostname, const std::string& more) {
  return fmt::format(R"(  - id: {}
    quvela_endpoints:
      - type: {}
    per_page: 100
    target:
      hostname: {}
      port: {}
      protocol: TLS
{})",
                     id, type, hostname, port, more);
}

// Whether any cursor was saved for any job.
bool any_cursor_saved(const fs::path& dir) {
  if (!fs::exists(dir)) return false;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".json" &&
        read_file(entry.path()).find("\"cursor\":\"") != std::string::npos)
      return true;
  return false;
}

class TlsTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
    if (std::system("unshare -u true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "unshare -u is not permitted here";
    rsyslog_ = std::make_unique<test_support::RsyslogServer>(tls_inputs());
    ASSERT_TRUE(rsyslog_->wait_listening()) << rsyslog_->diagnostics();
    env_.set_hostname(COLLECTOR);
    env_.start_simulator();
  }

  std::string ca() const { return (test_certs_dir() / "ca.pem").string(); }
  std::string cert(const std::string& name) const {
    return (test_certs_dir() / (name + ".pem")).string();
  }
  std::string key(const std::string& name) const {
    return (test_certs_dir() / (name + ".key")).string();
  }

  E2eEnvironment env_;
  std::unique_ptr<test_support::RsyslogServer> rsyslog_;
};

TEST_F(TlsTargetTest, EveryRecordArrivesOnceAsFormattedOverEachFraming) {
  using T = config::QuvelaEndpointTypeConfig;
  constexpr int RECORDS = 250;  // three pages each
  struct Job {
    std::string id, type;
    T endpoint;
    config::TargetFormat format;
    config::TargetEnvelope envelope;
    int port;
    std::string hostname, more;
  };
  const std::vector<Job> jobs = {
      // Octet counting (the default), trusting the configured CA, the
      // address checked against the certificate's IP name.
      {"octets", "authentication", T::AUTHENTICATION, config::TargetFormat::JSON,
       config::TargetEnvelope::RFC5424, rsyslog_->port(), "127.0.0.1",
       "      format: json\n      envelope: rfc5424\n      tls:\n        ca_file: " + ca() + "\n"},
      // Line feeds, CEF, the system's trust store (the test CA in the
      // program's mount namespace), the host name checked.
      {"lines", "audit", T::AUDIT, config::TargetFormat::CEF, config::TargetEnvelope::RFC5424,
       rsyslog_->port(), "localhost",
       "      format: cef\n      envelope: rfc5424\n      framing: line_feed\n"},
      // Mutual TLS.
      {"mutual", "activity", T::ACTIVITY, config::TargetFormat::JSON, config::TargetEnvelope::BARE,
       rsyslog_->extra_port(2), "127.0.0.1",
       "      tls:\n        ca_file: " + ca() + "\n        cert_file: " + cert("client") +
           "\n        key_file: " + key("client") + "\n        server_name: localhost\n"},
  };
  std::string config;
  std::multiset<std::string> expected;
  for (const auto& job : jobs) {
    const std::string records = hostile_records(job.type, RECORDS);
    env_.control("POST", "/__control/records/" + job.type, records);
    for (auto& line : expected_lines(records, job.endpoint, job.format, job.envelope))
      expected.insert(std::move(line));
    config += tls_job(job.id, job.type, job.port, job.hostname, job.more);
  }
  env_.write_config(config);

  ASSERT_EQ(env_.run_program(true), 0) << env_.program_log() << rsyslog_->diagnostics();
  const auto lines = rsyslog_->wait_lines(expected.size());
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected)
      << rsyslog_->diagnostics();
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_THAT(env_.program_log(), Not(HasSubstr("Failed to close SIEM TCP connection cleanly")));
}

// A plain TCP server (no TLS) that greets each connection with a text line,
// as an SMTP or FTP server would, and reads until the client goes.
class GreetingPlainServer {
 public:
  GreetingPlainServer() : listener_(test_support::listen_on_loopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~GreetingPlainServer() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);  // ends the accept
    thread_.join();
  }
  int port() const noexcept { return listener_.port; }

 private:
  void serve() {
    for (;;) {
      utils::Fd client(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.is_open()) return;
      const std::string_view greeting = "220 syslog ready\r\n";
      (void)!::write(client.get(), greeting.data(), greeting.size());
      char buffer[4096];
      while (::read(client.get(), buffer, sizeof buffer) > 0) {
      }
    }
  }

  test_support::LoopbackListener listener_;
  std::thread thread_;
};

TEST_F(TlsTargetTest, RefusedConnectionsNameTheirCauseAndDeliverNothing) {
  env_.add_records("authentication", 0, 20);
  struct Case {
    const char* name;
    int port;
    std::string hostname, tls, cause;
  };
  const std::string trust_ca = "      tls:\n        ca_file: " + ca() + "\n";
  GreetingPlainServer plain;
  const std::vector<Case> cases = {
      {"unknown issuer", rsyslog_->port(), "127.0.0.1",
       "      tls:\n        ca_file: " + cert("unknown-ca") + "\n",
       "TLS certificate verification failed: unable to get local issuer certificate."},
      {"name mismatch", rsyslog_->port(), "localhost",
       trust_ca + "        server_name: siem.example.net\n",
       "TLS certificate verification failed: hostname mismatch."},
      {"expired certificate", rsyslog_->extra_port(3), "127.0.0.1", trust_ca,
       "TLS certificate verification failed: certificate has expired."},
      {"client certificate the receiver rejects", rsyslog_->extra_port(2), "127.0.0.1",
       trust_ca + "        cert_file: " + cert("unknown-client") +
           "\n        key_file: " + key("unknown-client") + "\n",
       "The receiver ended the TLS connection abruptly"},
      {"no client certificate where one is required", rsyslog_->extra_port(2), "127.0.0.1",
       trust_ca, "The receiver ended the TLS connection abruptly"},
      {"plain TCP server on the TLS port", plain.port(), "127.0.0.1", trust_ca,
       "TLS handshake failed: wrong version number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.write_config(tls_job("refused", "authentication", c.port, c.hostname, c.tls));
    ASSERT_EQ(env_.run_program(true), 1) << env_.program_log();
    const std::string log = env_.program_log();
    EXPECT_THAT(log, HasSubstr(fmt::format("error_type=SiemDeliveryError error=Failed to send "
                                           "JSON log payloads to SIEM target {}:{}. {}",
                                           c.hostname, c.port, c.cause)));
    EXPECT_THAT(log, Not(HasSubstr("Sent SIEM log payloads")));
    EXPECT_FALSE(any_cursor_saved(env_.checkpoints_dir()));
    fs::remove(env_.logs_dir() / "quvela-log-sync.log");
  }
  EXPECT_EQ(rsyslog_->lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qls::e2e
