// The built program against an Admin API that answers with hostile pages: a
// cursor that would forge log lines, pages far larger than they may be.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/e2e_environment.hpp"

namespace qls::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every line of `text` as the program writes its own lines ("TIME LEVEL
// logger message"), none begun by text from outside.
void expect_only_program_lines(const std::string& text, const std::string& where) {
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (DEBUG|INFO|WARNING|ERROR|CRITICAL) +quvelalogsync\S* .*$)");
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string l; std::getline(lines, l); ++count)
    EXPECT_TRUE(std::regex_match(l, line)) << where << ": " << l;
  EXPECT_GT(count, 0u) << where;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << where;
}

// A next_cursor holding a line feed, a forged log line and terminal escapes:
// saved with its short page, shown escaped on --validate's one line; named
// again by the next run's page, it fails the job with a message that shows it
// escaped. No line of the log file or of standard error is forged.
TEST(HostileApi, ForgedCursorNeverBreaksALogOrReportLine) {
  E2eEnvironment env;
  env.start_simulator();
  Receiver receiver = env.start_receiver();
  const std::string forged = "2026-01-01T00:00:00Z ERROR    quvelalogsync forged";
  const std::string cursor = R"("next_cursor":"c1\n)" + forged + R"(\u001b[2K\r")";
  const std::string shown = R"(c1\n)" + forged + R"(\x1b[2K\r)";
  const std::string filler = R"("filler_record":"{\"id\":\"f\"}",)";
  env.write_config(tcp_job_yaml("hostile", {"audit"}, receiver.port, 15));

  env.control("POST", "/__control/faults/audit", R"({"filler_records":5,)" + filler + cursor + "}");
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  ASSERT_TRUE(eventually([&] { return receiver.lines().size() >= 5; }, std::chrono::seconds(5)));

  auto validate = env.start_program(false, {"--validate"});
  ASSERT_EQ(validate->wait_for(std::chrono::seconds(30)), 0);
  EXPECT_EQ(
      read_file(env.dir() / "program.out"),
      "Sync job: id=hostile endpoints=audit target=127.0.0.1:" + std::to_string(receiver.port) +
          " protocol=TCP format=json envelope=bare checkpoint=saved cursors=audit:" + shown +
          "\nConfiguration is valid: sync_jobs=1\n");

  env.control("POST", "/__control/faults/audit",
              R"({"filler_records":15,)" + filler + cursor + "}");
  ASSERT_EQ(env.run_program(true), 1) << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log,
              HasSubstr("error=Quvela Admin API returned repeated next_cursor: " + shown + ".\n"));
  expect_only_program_lines(log, "log file");
  expect_only_program_lines(read_file(env.dir() / "program.err"), "standard error");
}

// Four jobs, each fed pages that would have taken hundreds of MiB to read:
// four million records when 100 were asked, and one record of 8.4 million
// numbers (an index beyond 64 MiB). Each is refused with its own error, no
// record is delivered, and the whole run stays well under 512 MiB. (Under
// AddressSanitizer its quarantine of freed memory is kept small, so that the
// bound is the program's own.)
TEST(HostileApi, OversizedPagesAreRefusedWithinBoundedMemory) {
  E2eEnvironment env;
  env.start_simulator();
  Receiver receiver = env.start_receiver();
  std::string one_huge_record(2 * 8'400'000 + 1, ',');
  for (std::size_t i = 1; i < one_huge_record.size(); i += 2) one_huge_record[i] = '0';
  one_huge_record.front() = '[';
  one_huge_record.back() = ']';
  env.control("POST", "/__control/faults/activity", R"({"filler_records":4000000})");
  env.control("POST", "/__control/faults/audit", R"({"filler_records":4000000})");
  env.control("POST", "/__control/faults/authentication", R"({"filler_records":4000000})");
  env.control("POST", "/__control/faults/phone",
              R"({"filler_records":1,"filler_record":")" + one_huge_record + R"("})");
  std::string jobs;
  for (const std::string type : {"activity", "audit", "authentication", "phone"})
    jobs += tcp_job_yaml(type, {type}, receiver.port, 100);
  env.write_config(jobs);
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set_program_env("ASAN_OPTIONS", fmt::format("{}{}quarantine_size_mb=16", asan ? asan : "",
                                                  asan && *asan ? ":" : ""));
#endif

  auto program = env.start_program(true);
  ASSERT_EQ(program->wait_for(std::chrono::seconds(120)), 1) << env.program_log();

  const std::string log = env.program_log();
  for (const std::string type : {"activity", "audit", "authentication"})
    EXPECT_THAT(log, HasSubstr("One-shot sync job failed: job_id=" + type +
                               " error_type=QuvelaApiInvalidResponseError error=Quvela Admin API "
                               "log response result.data holds 4000000 records, more than the "
                               "100 asked."));
  EXPECT_THAT(log, HasSubstr("Skipping Quvela endpoint after invalid response: job_id=phone "
                             "endpoint_type=phone error=Quvela Admin API log response is too "
                             "large to read: its index passes the limit of 64 MiB."));
  EXPECT_THAT(log, Not(HasSubstr("Retrying")));
  EXPECT_EQ(receiver.received(), "");
  EXPECT_LT(program->max_rss_kib(), 512 * 1024);
  std::cout << "peak resident memory: " << program->max_rss_kib() / 1024 << " MiB\n";
}

}  // namespace
}  // namespace qls::e2e
