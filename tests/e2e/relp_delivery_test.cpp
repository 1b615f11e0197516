// The built program against a real rsyslogd with imrelp: every record arrives
// once, byte for byte, and a receiver that dies with a batch in flight costs
// no record (the batch is not checkpointed, the next run delivers it).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "support/e2e_environment.hpp"
#include "support/rsyslog_server.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const IMRELP =
    "module(load=\"imrelp\")\n"
    "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"{port}\" ruleset=\"siem\")";

std::string relp_job(int port, int per_page) {
  return fmt::format(R"(  - id: relp
    quvela_endpoints:
      - type: authentication
    per_page: {}
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: RELP
      format: json
      envelope: bare
)",
                     per_page, port);
}

// Records in the compact form the program sends them in, each with values a
// line-based or key=value parser could trip on: an escaped line break, '|',
// '=', a backslash, a quote and non-ASCII text.
std::string hostile_records(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += fmt::format(
        R"({{"id":"authentication-{:05}","createdAt":"2026-12-01T{:02}:{:02}:{:02}.000Z",)"
        R"("event":"auth","status":"denied","note":"line one\nline two | a=b \\ c \"q\" )"
        R"(Sécurité 日本 {}"}})"
        "\n",
        i, (i / 3600) % 24, (i / 60) % 60, i % 60, i);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The saved cursor of the authentication endpoint, or "" when none is saved.
std::string saved_cursor(const fs::path& dir) {
  if (!fs::exists(dir)) return {};
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    const auto checkpoint = utils::json::parse(read_file(entry.path()));
    const auto* endpoints = checkpoint.find("endpoints");
    const auto* entry_value = endpoints ? endpoints->find("authentication") : nullptr;
    const auto* cursor = entry_value ? entry_value->find("cursor") : nullptr;
    if (cursor && cursor->is_string()) return cursor->as_string();
  }
  return {};
}

TEST(RelpDelivery, EveryRecordOfSeveralPagesArrivesOnceByteForByte) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  constexpr int RECORDS = 350;
  E2eEnvironment env;
  env.start_simulator();
  const std::string records = hostile_records(RECORDS);
  env.control("POST", "/__control/records/authentication", records);
  test_support::RsyslogServer rsyslog(IMRELP);
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  env.write_config(relp_job(rsyslog.port(), 100));

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  const auto expected = split_lines(records);
  EXPECT_EQ(rsyslog.wait_lines(RECORDS), expected) << rsyslog.diagnostics();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(fmt::format("Sent SIEM log payloads to target: hostname=127.0.0.1 "
                                         "port={} format=json envelope=bare payloads=100 bytes=",
                                         rsyslog.port())));
  EXPECT_NE(saved_cursor(env.checkpoints_dir()), "");

  // Nothing new: a second run sends nothing again.
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(rsyslog.lines(), expected);
}

// rsyslogd stopped, then killed, while the program holds a session open for
// the first batch: the run fails without a cursor, and once rsyslogd is back
// the next run delivers every record.
TEST(RelpDelivery, ReceiverKilledWithABatchInFlightLosesNoRecord) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  constexpr int RECORDS = 300;
  E2eEnvironment env;
  env.start_simulator();
  const std::string records = hostile_records(RECORDS);
  env.control("POST", "/__control/records/authentication", records);
  test_support::RsyslogServer rsyslog(IMRELP);
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  env.write_config(relp_job(rsyslog.port(), 100));

  rsyslog.signal(SIGSTOP);
  auto program = env.start_program(true);
  ASSERT_TRUE(
      eventually([&] { return test_support::receive_queue_on_port(rsyslog.port()).bytes > 0; },
                 std::chrono::seconds(30)));
  rsyslog.kill_now();
  ASSERT_EQ(program->wait_for(std::chrono::seconds(60)), std::optional<int>(1))
      << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(fmt::format("error_type=SiemDeliveryError error=Failed to send JSON "
                                         "log payloads to SIEM target 127.0.0.1:{}.",
                                         rsyslog.port())));
  EXPECT_THAT(log, Not(HasSubstr("Sent SIEM log payloads")));
  EXPECT_EQ(saved_cursor(env.checkpoints_dir()), "");

  rsyslog.start();
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(rsyslog.wait_lines(RECORDS), split_lines(records)) << rsyslog.diagnostics();
}

}  // namespace
}  // namespace qls::e2e
