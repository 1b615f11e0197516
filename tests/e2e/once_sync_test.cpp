// One-shot runs of the built program against the simulator over TLS and a
// real TCP receiver.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "support/e2e_environment.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The order matters: it is the order of the endpoints in `four_endpoint_job`, and `expected_ids`
// builds the expected arrival order from it. Change all of them together.
const std::vector<std::string> TYPES = {"activity", "audit", "authentication", "phone"};

// The result is one item of the jobs list, so the texts of several calls can be joined into one
// configuration. At 100 records per page, 250 records of a type take three pages: 100, 100 and 50.
std::string four_endpoint_job(const std::string& id, int port, const std::string& format,
                              const std::string& envelope) {
  return fmt::format(R"(  - id: {}
    quvela_endpoints:
      - type: activity
      - type: audit
      - type: authentication
      - type: phone
    per_page: 100
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: TCP
      format: {}
      envelope: {}
)",
                     id, port, format, envelope);
}

// (endpoint type, record id) of each received line, in arrival order.
std::vector<std::pair<std::string, std::string>> parse_cef_rfc5424(
    const std::vector<std::string>& lines) {
  // Group 2 is the message id field, which carries the endpoint type, and group 3 is the record
  // id. The pattern also demands a timestamp with exactly three fraction digits and a Z, and a
  // space after the record id, so `externalId` may not be the last field.
  static const std::regex line_re(
      R"(^<(\d+)>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S+ quvela-log-sync - (\w+) - CEF:1\|.*externalId=(\S+) .*$)");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : lines) {
    std::smatch m;
    // The whole line has to match, so leftovers of another message before the header are caught as
    // well. A bad line is reported and left out, and the caller's comparison then shows the gap.
    if (!std::regex_match(line, m, line_re)) {
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    out.emplace_back(m[2], m[3]);
  }
  return out;
}

// Grouped by type and ascending within each: `expected_ids(0, 2)` begins with activity-00000,
// activity-00001, audit-00000. The numbers are padded to five digits, as in the ids of the
// records.
std::vector<std::pair<std::string, std::string>> expected_ids(int first, int count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& type : TYPES)
    for (int i = first; i < first + count; ++i)
      out.emplace_back(type, fmt::format("{}-{:05}", type, i));
  return out;
}

// Only `.json` files count, because the directory can hold others, such as lock files. The ASSERT
// macros cannot be used in a function that returns a value, so a wrong count is recorded with
// EXPECT and a missing file gives an empty value, which the caller tests with `is_object()`.
utils::json::Value read_single_checkpoint(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? utils::json::Value() : utils::json::parse(read_file(files[0]));
}

TEST(OnceSync, DeliversEveryRecordOnceInPageOrderThenOnlyNewOnes) {
  E2eEnvironment env;
  env.start_simulator();
  for (const auto& type : TYPES) env.add_records(type, 0, 250);
  Receiver receiver = env.start_receiver();
  env.write_config(four_endpoint_job("nightly", receiver.port, "cef", "rfc5424"));

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  // The program may exit before the receiver has stored the last bytes, so the full count of 4 ×
  // 250 lines is polled for.
  ASSERT_TRUE(eventually([&] { return receiver.lines().size() >= 1000; }, std::chrono::seconds(5)));
  // Comparing the complete sequences detects loss, duplicates and wrong order at once.
  EXPECT_EQ(parse_cef_rfc5424(receiver.lines()), expected_ids(0, 250));

  // The checkpoint names the job and holds one cursor per endpoint type.
  const utils::json::Value checkpoint = read_single_checkpoint(env.checkpoints_dir());
  // Fatal, because the lookups below dereference what `find` returns.
  ASSERT_TRUE(checkpoint.is_object());
  EXPECT_EQ(checkpoint.find("job_id")->as_string(), "nightly");
  const auto* endpoints = checkpoint.find("endpoints");
  ASSERT_TRUE(endpoints && endpoints->is_object());
  for (const auto& type : TYPES) {
    const auto* entry = endpoints->find(type);
    ASSERT_TRUE(entry) << type;
    EXPECT_FALSE(entry->find("cursor")->as_string().empty());
  }
  // One TLS connection served every page of the run.
  EXPECT_THAT(env.control("GET", "/__control/stats"), HasSubstr("\"tls_connections\":1,"));

  // A second run sends only what was added since.
  env.add_records("audit", 250, 30);
  // Taken before the second run, so that the lines it adds can be told apart from the earlier
  // ones.
  const std::size_t before = receiver.lines().size();
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  ASSERT_TRUE(
      eventually([&] { return receiver.lines().size() >= before + 30; }, std::chrono::seconds(5)));
  // Both iterators of the slice below must belong to one vector, so the lines are fetched once
  // into a local.
  const auto lines = receiver.lines();
  const auto added = parse_cef_rfc5424({lines.begin() + static_cast<long>(before), lines.end()});
  std::vector<std::pair<std::string, std::string>> expected;
  // Numbers 250 to 279 of one type only: the saved cursors must keep the other three types from
  // sending anything again.
  for (int i = 250; i < 280; ++i) expected.emplace_back("audit", fmt::format("audit-{:05}", i));
  EXPECT_EQ(added, expected);

  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr("INFO     quvelalogsync Quvela Log Sync started: version=1.1.0"));
  EXPECT_THAT(log, HasSubstr("Synchronization mode selected: sync_mode=once"));
  // The log must not show the credentials, even after runs that needed them to reach the API.
  EXPECT_THAT(log, Not(HasSubstr(SECRET_KEY)));
  EXPECT_THAT(log, Not(HasSubstr(SYSTEM_TOKEN)));
}

TEST(OnceSync, JsonBareLinesAreTheRecordsAsReceived) {
  E2eEnvironment env;
  env.start_simulator();
  const std::string records = make_records("phone", 0, 20);
  env.control("POST", "/__control/records/phone", records);
  Receiver receiver = env.start_receiver();
  // The target names neither a format nor an envelope, so this also pins the defaults to bare
  // JSON. With 15 records per page the 20 records arrive as 15 and 5, which puts a page boundary
  // inside the compared text.
  env.write_config(R"(  - id: json-job
    quvela_endpoints:
      - type: phone
    per_page: 15
    target:
      hostname: 127.0.0.1
      port: )" + std::to_string(receiver.port) +
                   R"(
      protocol: TCP
)");
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  ASSERT_TRUE(eventually([&] { return receiver.received().size() >= records.size(); },
                         std::chrono::seconds(5)));
  // The wait above ends at the expected size or beyond; equality then rules out extra bytes,
  // changed key order and a damaged join between the pages.
  EXPECT_EQ(receiver.received(), records);
}

TEST(OnceSync, OneFailingJobOfTwoFailsTheRunAndTheOtherDelivers) {
  E2eEnvironment env;
  env.start_simulator();
  for (const auto& type : TYPES) env.add_records(type, 0, 40);
  Receiver receiver = env.start_receiver();
  // A port nobody listens on: take a free one and let it go.
  Receiver gone = env.start_receiver();
  // The number is copied while the receiver still holds the port, before its process is let go.
  const int closed_port = gone.port;
  gone.process.reset();
  env.write_config(four_endpoint_job("good", receiver.port, "cef", "rfc5424") +
                   four_endpoint_job("broken", closed_port, "json", "bare"));

  // One failed job is enough for exit status 1, though the other job delivers everything.
  EXPECT_EQ(env.run_program(true), 1);
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr("ERROR    quvelalogsync Synchronization failed: Synchronization "
                             "failed for 1 job(s): broken."));
  EXPECT_THAT(
      log,
      HasSubstr(fmt::format(
          "One-shot sync job failed: job_id=broken error_type=SiemDeliveryError error=Failed to "
          "send JSON log payloads to SIEM target 127.0.0.1:{}.",
          closed_port)));
  EXPECT_THAT(log, HasSubstr("One-shot sync job finished: job_id=good"));
  ASSERT_TRUE(eventually([&] { return receiver.lines().size() >= 160; }, std::chrono::seconds(5)));
  // The 4 × 40 records of the good job must arrive complete and in order, undisturbed by the
  // failure beside it.
  EXPECT_EQ(parse_cef_rfc5424(receiver.lines()), expected_ids(0, 40));
}

// The longest host name Linux keeps (64 bytes) is written in full in both
// syslog headers. A private UTS namespace gives the program that name.
TEST(OnceSync, LongestHostNameInBothSyslogHeaders) {
  // Tries the very operation the test depends on, so a missing tool and a missing permission both
  // lead to a skip instead of a failure.
  if (std::system("unshare -u true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare -u is not permitted here: cannot give the program a host name";
  // 10 characters, 50 and 4 add up to the 64 checked on the next line.
  const std::string hostname = "collector-" + std::string(50, 'x') + ".lan";
  ASSERT_EQ(hostname.size(), 64u);
  E2eEnvironment env;
  env.set_hostname(hostname);
  env.start_simulator();
  env.add_records("phone", 0, 5);
  Receiver rfc5424 = env.start_receiver();
  Receiver partial = env.start_receiver();
  std::string jobs;
  // Only the first entry spells out `std::tuple`; the second is converted to the type deduced from
  // it. Each envelope gets its own receiver, so the lines of the two never mix.
  for (const auto& [id, port, envelope] :
       {std::tuple{"rfc", rfc5424.port, "rfc5424"}, {"partial", partial.port, "partial_syslog"}})
    jobs += fmt::format(R"(  - id: {}
    quvela_endpoints:
      - type: phone
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: TCP
      envelope: {}
)",
                        id, port, envelope);
  env.write_config(jobs);
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  for (const Receiver* receiver : {&rfc5424, &partial}) {
    ASSERT_TRUE(eventually([&] { return receiver->lines().size() >= 5; }, std::chrono::seconds(5)));
    for (const auto& line : receiver->lines()) {
      // "<PRI>1 TIMESTAMP HOSTNAME ..."
      const auto start = line.find(' ', line.find(' ') + 1) + 1;
      // `start` lies just past the second space, after the priority and the timestamp. The field
      // runs to the next space, so a host name cut short would compare unequal.
      EXPECT_EQ(line.substr(start, line.find(' ', start) - start), hostname) << line;
    }
  }
}

// The Admin API answers one endpoint of one job with a body that never ends.
// The program runs with its memory bounded well under 1 GB (see
// limit_program_memory): that request fails as an invalid response naming the
// limit, without a retry; the same job's other endpoint and the other job
// deliver everything.
TEST(OnceSync, EndlessResponseBodyFailsOnlyItsEndpointWithinBoundedMemory) {
  // 768 MiB in bytes. The later check shifts it right by 10 to compare 786432 KiB with the peak
  // resident size.
  constexpr std::uint64_t MEMORY_LIMIT = std::uint64_t{768} << 20;
  E2eEnvironment env;
  // Kept because the expected error message contains the URL with this port.
  const int api_port = env.start_simulator();
  for (const auto& type : TYPES) env.add_records(type, 0, 30);
  env.control("POST", "/__control/faults/audit", R"({"endless_body":true})");
  Receiver receiver = env.start_receiver();
  std::string jobs;
  // In the job "hit" the faulty endpoint comes first, so phone records can only arrive if the job
  // goes on after that failure.
  for (const auto& [id, first, second] :
       {std::tuple{"hit", "audit", "phone"}, {"other", "activity", "authentication"}})
    jobs += fmt::format(R"(  - id: {}
    quvela_endpoints:
      - type: {}
      - type: {}
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: TCP
)",
                        id, first, second, receiver.port);
  env.write_config(jobs);
  env.limit_program_memory(MEMORY_LIMIT);

  auto program = env.start_program(true);
  // The time limit turns a program that keeps reading the endless body into a failure: without an
  // exit status the optional does not equal 1.
  ASSERT_EQ(program->wait_for(std::chrono::seconds(120)), 1) << env.program_log();

  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "One-shot sync job failed: job_id=hit "
                       "error_type=QuvelaApiInvalidResponseError error=Quvela Admin API response "
                       "body exceeds the limit of 64 MiB for GET https://localhost:{}/api/admin/"
                       "logs/audit.",
                       api_port)));
  EXPECT_THAT(log, HasSubstr("One-shot sync job finished: job_id=other"));
  EXPECT_THAT(log, Not(HasSubstr("Retrying")));
  EXPECT_LT(program->max_rss_kib(), static_cast<long>(MEMORY_LIMIT >> 10));
  const auto stats = utils::json::parse(env.control("GET", "/__control/stats"));
  // The simulator's own count confirms that there was no retry, independently of what the log
  // says.
  EXPECT_EQ(stats.find("requests")->find("audit")->integer_text(), "1");
  // Three healthy endpoints with 30 records each make 90 lines.
  ASSERT_TRUE(eventually([&] { return receiver.lines().size() >= 90; }, std::chrono::seconds(5)));
  // Two jobs share this receiver, so no order between them is assumed and the records are only
  // counted per type. Five characters are enough to tell the types apart: "activ", "audit",
  // "authe" and "phone".
  std::multiset<std::string> types;
  for (const auto& line : receiver.lines())
    types.insert(utils::json::parse(line).find("id")->as_string().substr(0, 5));
  EXPECT_EQ(types.count("audit"), 0u);
  EXPECT_EQ(types.count("phone"), 30u);
  EXPECT_EQ(types.count("activ"), 30u);
  EXPECT_EQ(types.count("authe"), 30u);
}

// Goes back in steps of 86400 seconds, so the wall-clock hour can differ by the daylight saving
// shift. That does not matter for a date 20 days beyond the limit under test.
std::string local_time_days_ago(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  // The formatted text takes 19 characters and a terminating null, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(LookbackCheck, NamesOnlyTheEndpointsBeyondTheirWindow) {
  E2eEnvironment env;
  env.start_simulator();
  Receiver receiver = env.start_receiver();
  // 200 days is past the 180-day window of authentication, while activity must not be named. No
  // run has come before, so there is no saved cursor that would make the old date acceptable.
  const std::string from = local_time_days_ago(200);
  env.write_config(fmt::format(R"(  - id: old
    quvela_endpoints:
      - type: activity
      - type: authentication
    from_datetime: "{}"
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: TCP
)",
                               from, receiver.port));
  // Shared by both modes below, which must give the same explanation behind different prefixes.
  const std::string expected = fmt::format(
      "Sync job from_datetime is older than the allowed Quvela API log lookback for one or more "
      "endpoints "
      "and cannot be used without an existing checkpoint cursor for each affected endpoint: "
      "job_id=old "
      "from_datetime={} affected_endpoints=authentication(max_lookback_days=180).",
      from);

  EXPECT_EQ(env.run_program(true), 1);
  EXPECT_THAT(env.program_log(), HasSubstr("One-shot sync job failed: job_id=old "
                                           "error_type=LogLookbackExceededException error=" +
                                           expected));
  EXPECT_THAT(env.program_log(), HasSubstr("Synchronization failed for 1 job(s): old."));

  // A continuous run has to end by itself with status 1 here, refusing to start instead of
  // retrying at each interval.
  EXPECT_EQ(env.run_program(false), 1);
  EXPECT_THAT(env.program_log(),
              HasSubstr("ERROR    quvelalogsync Synchronization cannot start: " + expected));
}

}  // namespace
}  // namespace qls::e2e
