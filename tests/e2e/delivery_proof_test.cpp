// Receivers whose end of the connection proves no delivery, against the built
// program, over TCP and TLS in the same run: one that half-closes mid-batch,
// one that stops reading with the batch in its kernel's buffers, a socat
// relay whose backend is down, and a real rsyslogd stopped past the close
// time-out, then killed or stopped in order. The first run fails and saves
// no cursor past what was not proved; the next run collects every record at
// least once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"
#include "support/rsyslog_server.hpp"
#include "utils/fd.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each protocol's job reads an endpoint type of its own, so that the records
// of the two jobs never mix.
struct Side {
  std::string job_id, type, protocol;
};
const Side TCP_SIDE{"plain", "authentication", "TCP"};
const Side TLS_SIDE{"secure", "audit", "TLS"};

std::string job_yaml(const Side& side, int port, int per_page) {
  std::string out = fmt::format(R"(  - id: {}
    quvela_endpoints:
      - type: {}
    per_page: {}
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: {}
      format: json
      envelope: bare
)",
                                side.job_id, side.type, per_page, port, side.protocol);
  if (side.protocol == "TLS")
    out += "      framing: line_feed\n      tls:\n        ca_file: " +
           (test_certs_dir() / "ca.pem").string() + "\n";
  return out;
}

// The numbers of the records of `type` among `lines`.
std::vector<int> numbers_of(const std::vector<std::string>& lines, const std::string& type) {
  const std::regex id_re("\"id\":\"" + type + R"re(-(\d+)")re");
  std::vector<int> out;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, id_re)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

// Whether every record number below `count` is among `numbers`.
bool has_every_record(const std::vector<int>& numbers, int count) {
  std::vector<bool> seen(static_cast<std::size_t>(count));
  for (int n : numbers)
    if (n >= 0 && n < count) seen[static_cast<std::size_t>(n)] = true;
  return std::find(seen.begin(), seen.end(), false) == seen.end();
}

std::string failure_line(const Side& side, int port) {
  return fmt::format(
      "One-shot sync job failed: job_id={} error_type=SiemDeliveryError error=Failed to send "
      "JSON log payloads to SIEM target 127.0.0.1:{}.",
      side.job_id, port);
}

std::vector<std::string> tls_receiver_args() {
  return {"--tls-cert", (test_certs_dir() / "server.pem").string(), "--tls-key",
          (test_certs_dir() / "server.key").string()};
}

// A scripted receiver for each protocol faults its first connection with
// `fault`; the first run fails both jobs without a cursor, the second
// delivers everything (to the same receivers, whose later connections are
// sound).
void run_against_faulty_receivers(const std::vector<std::string>& fault, int receive_buffer) {
  constexpr int RECORDS = 250;  // three pages of 100
  E2eEnvironment env;
  env.start_simulator();
  env.add_records(TCP_SIDE.type, 0, RECORDS);
  env.add_records(TLS_SIDE.type, 0, RECORDS);
  Receiver plain = env.start_receiver(0, receive_buffer, fault);
  std::vector<std::string> tls_args = fault;
  for (auto& arg : tls_receiver_args()) tls_args.push_back(arg);
  Receiver secure = env.start_receiver(0, receive_buffer, tls_args);
  env.write_config(job_yaml(TCP_SIDE, plain.port, 100) + job_yaml(TLS_SIDE, secure.port, 100));

  ASSERT_EQ(env.run_program(true), 1) << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(failure_line(TCP_SIDE, plain.port)));
  EXPECT_THAT(log, HasSubstr(failure_line(TLS_SIDE, secure.port)));
  EXPECT_THAT(log, Not(HasSubstr("Sent SIEM log payloads")));
  EXPECT_THAT(log, Not(HasSubstr("Failed to close SIEM TCP connection cleanly")));
  EXPECT_EQ(env.saved_cursor(TCP_SIDE.type), "");
  EXPECT_EQ(env.saved_cursor(TLS_SIDE.type), "");

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_TRUE(has_every_record(numbers_of(plain.lines(), TCP_SIDE.type), RECORDS));
  EXPECT_TRUE(has_every_record(numbers_of(secure.lines(), TLS_SIDE.type), RECORDS));
}

// It reads 3,000 bytes, ends its sending side (over TLS with close_notify),
// reads nothing more and resets 3 s later. Its buffers are small, so that its
// end of stream comes while the batch is still on its way.
TEST(DeliveryProof, AReceiverThatHalfClosesMidBatchFailsTheBatch) {
  run_against_faulty_receivers({"--half-close-after", "3000", "--reset-later", "3"}, 4096);
}

// Its kernel takes the whole batch and the end of stream, but it reads
// nothing and answers nothing until it resets, long after the close
// time-out.
TEST(DeliveryProof, AReceiverThatFreezesPastTheCloseTimeoutFailsTheBatch) {
  run_against_faulty_receivers({"--freeze-after", "0", "--reset-later", "20"}, 0);
}

// socat in front of a receiver that is down accepts the connection, fails to
// reach its backend, shuts the connection down and exits. Pages of 1,000
// records are more than its buffers take before it does.
TEST(DeliveryProof, ASocatRelayToADeadBackendFailsEveryBatch) {
  if (!fs::exists("/usr/bin/socat")) GTEST_SKIP() << "needs socat";
  // Bound but not listening: connections to it are refused, and no other
  // process can take the port meanwhile.
  utils::Fd dead(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(dead.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int dead_port = ntohs(address.sin_port);

  constexpr int RECORDS = 2000;
  E2eEnvironment env;
  env.start_simulator();
  env.add_records(TCP_SIDE.type, 0, RECORDS);
  env.add_records(TLS_SIDE.type, 0, RECORDS);
  std::vector<std::unique_ptr<Process>> relays;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    ports.push_back(test_support::free_loopback_port());
    relays.push_back(std::make_unique<Process>(Process::Options{
        .argv = {"/usr/bin/socat",
                 fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", ports.back()),
                 fmt::format("TCP:127.0.0.1:{}", dead_port)}}));
  }
  for (int port : ports)
    ASSERT_TRUE(eventually([&] { return test_support::accepts_connections(port); },
                           std::chrono::seconds(10)));
  env.write_config(job_yaml(TCP_SIDE, ports[0], 1000) + job_yaml(TLS_SIDE, ports[1], 1000));

  ASSERT_EQ(env.run_program(true), 1) << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(failure_line(TCP_SIDE, ports[0])));
  EXPECT_THAT(log, HasSubstr(failure_line(TLS_SIDE, ports[1])));
  EXPECT_THAT(log, Not(HasSubstr("Sent SIEM log payloads")));
  EXPECT_EQ(env.saved_cursor(TCP_SIDE.type), "");
  EXPECT_EQ(env.saved_cursor(TLS_SIDE.type), "");
}

// A real rsyslogd with a plain and a TLS input, stopped (SIGSTOP) before the
// run: its kernel takes the plain batch and our end of stream, the TLS
// handshake waits. The run ends after the time-outs with both jobs failed;
// rsyslogd is then killed, or stopped in order as a service restart does
// (SIGCONT and SIGTERM), and started again: the next run delivers every
// record.
void run_while_rsyslog_is_stopped(bool kill) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  constexpr int RECORDS = 250;
  const std::string c = test_certs_dir().string();
  test_support::RsyslogServer rsyslog(fmt::format(
      "module(load=\"imtcp\")\n"
      "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{{port}}\" ruleset=\"siem\")\n"
      "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{{port2}}\" ruleset=\"siem\" "
      "streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\" "
      "streamDriver.CAFile=\"{}/ca.pem\" streamDriver.CertFile=\"{}/server.pem\" "
      "streamDriver.KeyFile=\"{}/server.key\")",
      c, c, c));
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  E2eEnvironment env;
  env.start_simulator();
  env.add_records(TCP_SIDE.type, 0, RECORDS);
  env.add_records(TLS_SIDE.type, 0, RECORDS);
  env.write_config(job_yaml(TCP_SIDE, rsyslog.port(), 100) +
                   job_yaml(TLS_SIDE, rsyslog.extra_port(2), 100));

  rsyslog.signal(SIGSTOP);
  ASSERT_EQ(env.run_program(true), 1) << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(failure_line(TCP_SIDE, rsyslog.port())));
  EXPECT_THAT(log, HasSubstr(failure_line(TLS_SIDE, rsyslog.extra_port(2))));
  EXPECT_THAT(log, Not(HasSubstr("Sent SIEM log payloads")));
  EXPECT_EQ(env.saved_cursor(TCP_SIDE.type), "");
  EXPECT_EQ(env.saved_cursor(TLS_SIDE.type), "");

  if (kill) rsyslog.kill_now();
  rsyslog.start();  // after a stopped server: SIGCONT, SIGTERM and a wait first
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  const auto lines = rsyslog.wait_lines(2 * RECORDS);
  EXPECT_TRUE(has_every_record(numbers_of(lines, TCP_SIDE.type), RECORDS)) << rsyslog.diagnostics();
  EXPECT_TRUE(has_every_record(numbers_of(lines, TLS_SIDE.type), RECORDS)) << rsyslog.diagnostics();
}

TEST(DeliveryProof, RsyslogStoppedPastTheCloseTimeoutThenKilledLosesNoRecord) {
  run_while_rsyslog_is_stopped(/*kill=*/true);
}

TEST(DeliveryProof, RsyslogStoppedPastTheCloseTimeoutThenTerminatedLosesNoRecord) {
  run_while_rsyslog_is_stopped(/*kill=*/false);
}

}  // namespace
}  // namespace qls::e2e
