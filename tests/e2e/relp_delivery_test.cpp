// The built program against a real rsyslogd with imrelp: every record arrives
// once, byte for byte, and a receiver that dies with a batch in flight costs
// no record (the batch is not checkpointed, the next run delivers it).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "support/e2e_environment.hpp"
#include "support/rsyslog_server.hpp"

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
std::string relp_hostile_records(int count) {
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

// The simulator holding `count` hostile authentication records, an rsyslogd
// with imrelp, and a job with pages of `per_page` records between them.
struct RelpSetUp {
  RelpSetUp(int count, int per_page) : records(relp_hostile_records(count)), rsyslog(IMRELP) {
    env.start_simulator();
    env.control("POST", "/__control/records/authentication", records);
    env.write_config(relp_job(rsyslog.port(), per_page));
  }

  E2eEnvironment env;
  const std::string records;
  test_support::RsyslogServer rsyslog;
};

TEST(RelpDelivery, EveryRecordOfSeveralPagesArrivesOnceByteForByte) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  constexpr int RECORDS = 350;
  RelpSetUp setup(RECORDS, 100);
  auto& [env, records, rsyslog] = setup;
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  const auto expected = split_lines(records);
  EXPECT_EQ(rsyslog.wait_lines(RECORDS), expected) << rsyslog.diagnostics();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(fmt::format("Sent SIEM log payloads to target: hostname=127.0.0.1 "
                                         "port={} format=json envelope=bare payloads=100 bytes=",
                                         rsyslog.port())));
  EXPECT_NE(env.saved_cursor("authentication"), "");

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
  RelpSetUp setup(RECORDS, 100);
  auto& [env, records, rsyslog] = setup;
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();

  ASSERT_EQ(run_while_the_receiver_dies(env, rsyslog), std::optional<int>(1)) << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(fmt::format("error_type=SiemDeliveryError error=Failed to send JSON "
                                         "log payloads to SIEM target 127.0.0.1:{}.",
                                         rsyslog.port())));
  EXPECT_THAT(log, Not(HasSubstr("Sent SIEM log payloads")));
  EXPECT_EQ(env.saved_cursor("authentication"), "");

  rsyslog.start();
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(rsyslog.wait_lines(RECORDS), split_lines(records)) << rsyslog.diagnostics();
}

// rsyslogd killed as soon as its first record is written, while the program
// streams pages of 1,000 records with some acknowledged and more in flight:
// the run fails, only whole acknowledged batches were checkpointed, and the
// next run starts again at the first record of the batch that was in flight.
TEST(RelpDelivery, ReceiverKilledMidBatchCheckpointsOnlyAcknowledgedBatches) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  constexpr int RECORDS = 5000;
  constexpr int PER_PAGE = 1000;
  RelpSetUp setup(RECORDS, PER_PAGE);
  auto& [env, records, rsyslog] = setup;
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();

  auto program = env.start_program(true);
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code missing;
        const auto size = fs::file_size(rsyslog.out_path(), missing);
        return !missing && size > 0;
      },
      std::chrono::seconds(30), std::chrono::microseconds(200)))
      << env.program_log() << rsyslog.diagnostics();
  rsyslog.kill_now();
  ASSERT_EQ(program->wait_for(std::chrono::seconds(60)), std::optional<int>(1))
      << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr("error_type=SiemDeliveryError error=Failed to send JSON log payloads "
                             "to SIEM target 127.0.0.1:"));
  const std::size_t delivered_batches = count_of(log, "Sent SIEM log payloads to target:");
  ASSERT_LT(delivered_batches, static_cast<std::size_t>(RECORDS / PER_PAGE));
  // The kill may have cut rsyslogd's last write short: its partial line goes.
  const std::string written = read_file(rsyslog.out_path());
  fs::resize_file(rsyslog.out_path(), written.rfind('\n') + 1);
  const std::size_t first_run_lines = rsyslog.lines().size();
  RecordProperty("batches_acknowledged_before_the_kill", static_cast<int>(delivered_batches));
  RecordProperty("records_written_before_the_kill", static_cast<int>(first_run_lines));
  EXPECT_GE(first_run_lines, delivered_batches * PER_PAGE);

  rsyslog.start();
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  const auto expected = split_lines(records);
  const std::size_t resent = expected.size() - delivered_batches * PER_PAGE;
  const auto lines = rsyslog.wait_lines(first_run_lines + resent, std::chrono::seconds(30));
  ASSERT_EQ(lines.size(), first_run_lines + resent) << rsyslog.diagnostics();
  // The second run began with the batch in flight, whatever part of it the
  // receiver had written, and went on to the end.
  EXPECT_TRUE(
      std::equal(lines.begin() + static_cast<std::ptrdiff_t>(first_run_lines), lines.end(),
                 expected.begin() + static_cast<std::ptrdiff_t>(delivered_batches * PER_PAGE)));
  // The first run's lines are the records in order, none lost before the kill.
  EXPECT_TRUE(std::equal(lines.begin(),
                         lines.begin() + static_cast<std::ptrdiff_t>(first_run_lines),
                         expected.begin()));
}

// --test-connections opens a RELP session (the receiver answers its `open`)
// and closes it, sending no record; with the receiver gone the probe fails
// with the session's cause.
TEST(RelpDelivery, ConnectionTestOpensASessionOrNamesTheCause) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  RelpSetUp setup(5, 100);
  auto& [env, records, rsyslog] = setup;
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  const std::string subject = fmt::format(
      "Connection test: job_id=relp target=127.0.0.1:{} protocol=RELP: ", rsyslog.port());
  const auto probe = [&env] {
    const auto status =
        env.start_program(false, {"--test-connections"})->wait_for(std::chrono::seconds(60));
    return std::make_pair(status.value_or(-1), read_file(env.dir() / "program.out"));
  };

  const auto [passed, passed_out] = probe();
  EXPECT_EQ(passed, 0) << passed_out;
  EXPECT_THAT(passed_out, HasSubstr(subject + "OK\n"));
  EXPECT_THAT(passed_out, HasSubstr("Connection tests passed: probes=2\n"));
  EXPECT_TRUE(rsyslog.lines().empty());

  rsyslog.kill_now();
  const auto [failed, failed_out] = probe();
  EXPECT_EQ(failed, 1) << failed_out;
  EXPECT_THAT(failed_out,
              HasSubstr(subject + fmt::format("FAILED SiemDeliveryError: Failed to connect to SIEM "
                                              "target 127.0.0.1:{}.; cause: ",
                                              rsyslog.port())));
  EXPECT_THAT(failed_out, HasSubstr("Connection tests failed: failed=1 probes=2\n"));
}

}  // namespace
}  // namespace qls::e2e
