// What a job's cycles delivered: the counts the runner keeps and the summary
// line it logs after each cycle.
#include "sync/job_statistics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "exceptions/exceptions.hpp"
#include "support/sync_test_support.hpp"
#include "sync/job_runner.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;
using config::QuvelaEndpointTypeConfig;
using ::testing::IsEmpty;

// A page of `count` records whose createdAt values end at `newest` (absent:
// records without createdAt).
LogBatch page(QuvelaEndpointTypeConfig type, int count, std::optional<std::string> newest) {
  LogBatch::Records records;
  for (int i = 0; i < count; ++i) {
    // Only the last record gets `newest`; the ones before it get a fixed early time. A page of 3
    // ending at 00:20 thus starts at 00:00, and a page of one record carries `newest` alone.
    const bool last = i == count - 1;
    std::string text = "{\"n\":" + std::to_string(i);
    if (newest) text += ",\"createdAt\":\"" + (last ? *newest : "2001-01-01T00:00:00Z") + "\"";
    records.push_back(utils::json::parse(text + "}"));
  }
  return LogBatch::from_records("job-a", type, std::move(records), "cursor");
}

// Writes 100 bytes per record, failing on the call given.
class CountingConsumer final : public LogBatchConsumer {
 public:
  asio::awaitable<void> consume_log_batch(const LogBatch& batch) override {
    // Calls count from 0, and the counter moves on even when the call fails. The throw comes
    // before the bytes are added, so a failed page adds nothing to the total; an unset
    // fail_on_call never matches.
    if (calls_++ == fail_on_call) std::rethrow_exception(failure);
    bytes_ += 100 * batch.records_count();
    co_return;
  }
  // A running total that is not reset between calls: after pages of 3 and 2 records it is 500,
  // while the summary expects 300 and 200 for the two endpoint types.
  std::uint64_t sent_bytes() const noexcept override { return bytes_; }
  std::optional<std::size_t> fail_on_call;
  std::exception_ptr failure;

 private:
  std::size_t calls_ = 0;
  std::uint64_t bytes_ = 0;
};

using Counts = std::vector<std::pair<std::string, std::uint64_t>>;

// Two endpoint types let the tests see that one without deliveries is still listed, with zeros and
// a dash for its age.
config::SyncJobsConfig two_endpoint_job() {
  return make_job("job-a", {{AUDIT, std::nullopt}, {AUTHENTICATION, std::nullopt}});
}

TEST(CycleSummary, CountsPerEndpointAndTheNewestRecordsAge) {
  const auto job = two_endpoint_job();
  JobStatistics statistics;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  statistics.cycle_started(start);
  const auto t = [](int seconds) { return siem::EventTime(std::chrono::seconds(seconds)); };
  // The newest time is kept across pages, so the age further down is 1600 - 1500 = 100 seconds.
  statistics.batch_delivered(AUTHENTICATION, 100, 5000, t(1000));
  statistics.batch_delivered(AUTHENTICATION, 20, 1000, t(1500));
  // An empty page has no newest time. It still counts as a page, giving 3, and leaves the 1500
  // seen before in place.
  statistics.batch_delivered(AUTHENTICATION, 0, 0, std::nullopt);
  // Ages are measured on the wall clock and the duration on the steady one, so the two times are
  // passed separately.
  const auto wall = JobStatistics::SystemTime(std::chrono::seconds(1600));
  EXPECT_EQ(
      format_cycle_summary(job, statistics, true, start + std::chrono::milliseconds(1250), wall),
      "Sync job cycle summary: job_id=job-a result=succeeded duration_seconds=1.250 "
      "records=120 pages=3 bytes=6000 audit.records=0 audit.pages=0 audit.bytes=0 "
      "audit.newest_record_age_seconds=- authentication.records=120 authentication.pages=3 "
      "authentication.bytes=6000 authentication.newest_record_age_seconds=100");

  // A new cycle counts from zero; the totals go on.
  statistics.cycle_started(start);
  // With the wall clock still at 1600, this gives an age of 10 seconds.
  statistics.batch_delivered(AUDIT, 1, 10, t(1590));
  // The end time equals the start, hence 0.000. Authentication is back to zero and a dash although
  // it had deliveries in the cycle before.
  EXPECT_EQ(format_cycle_summary(job, statistics, false, start, wall),
            "Sync job cycle summary: job_id=job-a result=failed duration_seconds=0.000 records=1 "
            "pages=1 bytes=10 audit.records=1 audit.pages=1 audit.bytes=10 "
            "audit.newest_record_age_seconds=10 authentication.records=0 authentication.pages=0 "
            "authentication.bytes=0 authentication.newest_record_age_seconds=-");
  // The totals keep the 100 + 20 records and the newest time of the first cycle, which the second
  // summary no longer shows.
  EXPECT_EQ(statistics.total_deliveries().at(AUTHENTICATION).records, 120u);
  EXPECT_EQ(statistics.total_deliveries().at(AUTHENTICATION).newest_created_at, t(1500));
  EXPECT_EQ(statistics.total_deliveries().at(AUDIT).pages, 1u);
  EXPECT_EQ(statistics.cycles_started(), 2u);
}

// The summary line of a cycle the runner ran, with its age field blanked.
std::vector<std::string> summaries(const LogCapture& log) {
  std::vector<std::string> out;
  // Only the duration is blanked, since it changes from run to run; the age fields do not match
  // the pattern and stay for the caller to compare.
  for (auto line : log.messages("sync.cycle_summary"))
    out.push_back(
        std::regex_replace(line, std::regex("duration_seconds=[0-9.]+"), "duration_seconds=D"));
  return out;
}

TEST(CycleSummary, LoggedAfterEachCycleThatEndsWithWhatWasDelivered) {
  LogCapture log;
  const auto job = two_endpoint_job();
  // One scripted cycle and what must come of it. In the summary, D stands for the blanked duration
  // and AGE for a number filled in while the test runs; the two lists hold error type names with
  // their counts.
  struct Case {
    std::string name;
    ScriptedProducer::Cycle cycle;
    std::optional<std::size_t> consumer_fails_on;
    std::string summary;
    Counts batch_failures;
    Counts cycle_failures;
  };
  const auto delivery_error = std::make_exception_ptr(exceptions::SiemDeliveryError("refused"));
  const auto api_error =
      std::make_exception_ptr(exceptions::QuvelaApiConnectionError("connection failed"));
  // In the second case call 1 fails, so only the first page's 3 records and 300 bytes are counted,
  // not the 4 records refused. A refused delivery counts as a batch failure and a cycle failure;
  // an error while reading counts only as a cycle failure.
  const std::vector<Case> cases = {
      {"delivered",
       {{page(AUDIT, 3, "2001-01-01T00:00:00Z"), page(AUTHENTICATION, 2, std::nullopt)}, nullptr},
       std::nullopt,
       "Sync job cycle summary: job_id=job-a result=succeeded duration_seconds=D records=5 "
       "pages=2 bytes=500 audit.records=3 audit.pages=1 audit.bytes=300 "
       "audit.newest_record_age_seconds=AGE authentication.records=2 authentication.pages=1 "
       "authentication.bytes=200 authentication.newest_record_age_seconds=-",
       {},
       {}},
      {"delivery failed on the second page",
       {{page(AUDIT, 3, "2001-01-01T00:00:00Z"), page(AUDIT, 4, "2001-01-01T00:00:00Z")}, nullptr},
       1,
       "Sync job cycle summary: job_id=job-a result=failed duration_seconds=D records=3 pages=1 "
       "bytes=300 audit.records=3 audit.pages=1 audit.bytes=300 "
       "audit.newest_record_age_seconds=AGE authentication.records=0 authentication.pages=0 "
       "authentication.bytes=0 authentication.newest_record_age_seconds=-",
       {{"SiemDeliveryError", 1}},
       {{"SiemDeliveryError", 1}}},
      // The failure cancels the consumer before it took the page: nothing delivered.
      {"reading failed after one page",
       {{page(AUTHENTICATION, 1, std::nullopt)}, api_error},
       std::nullopt,
       "Sync job cycle summary: job_id=job-a result=failed duration_seconds=D records=0 pages=0 "
       "bytes=0 audit.records=0 audit.pages=0 audit.bytes=0 audit.newest_record_age_seconds=- "
       "authentication.records=0 authentication.pages=0 authentication.bytes=0 "
       "authentication.newest_record_age_seconds=-",
       {},
       {{"QuvelaApiConnectionError", 1}}},
  };
  for (const auto& c : cases) {
    // A new producer, consumer and statistics for each case keep the counts apart. The log capture
    // is shared, so the case's own line is the last one.
    ScriptedProducer producer({c.cycle});
    CountingConsumer consumer;
    consumer.fail_on_call = c.consumer_fails_on;
    consumer.failure = delivery_error;
    JobStatistics statistics;
    const auto error =
        run_to_end(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 1}));
    EXPECT_EQ(error != nullptr, !c.cycle_failures.empty()) << c.name;

    const auto lines = summaries(log);
    ASSERT_FALSE(lines.empty()) << c.name;
    std::string expected = c.summary;
    // Replacing the first match is enough, because no expected line has AGE more than once.
    if (auto at = expected.find("=AGE"); at != std::string::npos) {
      // The age of 2001-01-01T00:00:00Z now, give or take the test's run time.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now() -
                           std::chrono::sys_days(std::chrono::year(2001) / 1 / 1))
                           .count();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(lines.back(), m,
                                    std::regex("audit.newest_record_age_seconds=([0-9]+)")));
      // The logged age and the one computed here are read at different moments, so a few seconds'
      // difference is allowed.
      EXPECT_NEAR(std::stoll(m[1]), age, 5) << c.name;
      // Skips the "=" and puts the logged number in place of the three letters, so that the whole
      // line can then be compared exactly.
      expected.replace(at + 1, 3, m[1]);
    }
    EXPECT_EQ(lines.back(), expected) << c.name;
    EXPECT_EQ(Counts(statistics.batch_failures().begin(), statistics.batch_failures().end()),
              c.batch_failures)
        << c.name;
    EXPECT_EQ(Counts(statistics.cycle_failures().begin(), statistics.cycle_failures().end()),
              c.cycle_failures)
        << c.name;
    EXPECT_EQ(statistics.last_cycle_failed(), !c.cycle_failures.empty()) << c.name;
    // The statistics are new for the case, so a failed cycle leaves no time of a last success.
    EXPECT_EQ(statistics.last_success().has_value(), c.cycle_failures.empty()) << c.name;
    EXPECT_FALSE(statistics.cycle_running()) << c.name;
    EXPECT_TRUE(statistics.cycle_end().has_value()) << c.name;
  }
  // One summary per cycle over the whole loop: a second line from one case would not show in the
  // checks on the last line.
  EXPECT_EQ(summaries(log).size(), cases.size());
}

TEST(CycleSummary, NotLoggedForACancelledCycle) {
  LogCapture log;
  asio::io_context io;
  const auto job = two_endpoint_job();
  Gate gate(io.get_executor());
  ScriptedProducer producer({{{page(AUDIT, 1, std::nullopt)}, nullptr}});
  // The producer waits before its first page, so the cycle is cancelled with nothing read.
  producer.wait_before = 0;
  producer.gate = &gate;
  CountingConsumer consumer;
  JobStatistics statistics;
  TaskRunner runner(io);
  runner.start(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 1}));
  io.poll();
  EXPECT_TRUE(statistics.cycle_running());
  runner.cancel();
  io.restart();
  io.run();
  ASSERT_TRUE(runner.done());
  EXPECT_FALSE(statistics.cycle_running());  // a cancelled cycle has ended too
  EXPECT_THAT(log.messages("sync.cycle_summary"), IsEmpty());
  // A cancellation adds to neither failure count, so stopping a job does not look like an error in
  // its statistics.
  EXPECT_THAT(statistics.cycle_failures(), IsEmpty());
  EXPECT_THAT(statistics.batch_failures(), IsEmpty());
}

// Where a cycle's progress is measured from: the start point set for the
// cycle that follows (a type read from the job's start time), else the oldest
// record the cycle delivered (a type that resumed from a saved cursor).
TEST(CycleOrigin, TheStartPointOfTheNextCycleElseItsOldestDeliveredRecord) {
  const auto job = two_endpoint_job();
  const auto t = [](int seconds) { return siem::EventTime(std::chrono::seconds(seconds)); };
  JobStatistics statistics;
  // A start point belongs to the cycle that begins next, so it has to be set before the run.
  statistics.set_start_point(AUDIT, t(100));
  // Without a start point authentication falls back on its deliveries, so one cycle shows both
  // ways of finding the origin.
  statistics.set_start_point(AUTHENTICATION, std::nullopt);
  EXPECT_EQ(statistics.cycle_origin(AUDIT), std::nullopt);  // no cycle yet

  // The runner reads the first record of a type's first page for its oldest.
  ScriptedProducer producer(
      {{{page(AUDIT, 2, "2001-01-01T00:10:00Z"), page(AUTHENTICATION, 3, "2001-01-01T00:20:00Z"),
         page(AUTHENTICATION, 1, "2001-01-01T00:30:00Z")},
        nullptr}});
  CountingConsumer consumer;
  ASSERT_EQ(
      run_to_end(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 1})),
      nullptr);
  // page() gives the first of several records this fixed time, so the authentication page of 3
  // begins with it; the later page that starts at 00:30 does not move it.
  const auto first_record = siem::EventTime(std::chrono::sys_days(std::chrono::year(2001) / 1 / 1));
  EXPECT_EQ(statistics.cycle_deliveries().at(AUTHENTICATION).oldest_created_at, first_record);
  // Audit delivered records as well, but its start point of 100 wins over them.
  EXPECT_EQ(statistics.cycle_origin(AUDIT), t(100));
  EXPECT_EQ(statistics.cycle_origin(AUTHENTICATION), first_record);

  // The next cycle resumes from the cursors: the start point is spent.
  statistics.cycle_started(std::chrono::steady_clock::time_point{});
  // Audit has neither a start point nor a delivery in this cycle, so it has no origin.
  EXPECT_EQ(statistics.cycle_origin(AUDIT), std::nullopt);
  // The last argument is the batch's oldest time. The second batch has the older one, 700 against
  // 800, so the minimum counts and not the first value seen.
  statistics.batch_delivered(AUDIT, 1, 10, t(900), t(800));
  statistics.batch_delivered(AUDIT, 1, 10, t(950), t(700));
  EXPECT_EQ(statistics.cycle_origin(AUDIT), t(700));
  // The totals keep their minimum across cycles: 700 seconds is older than the 2001 time from the
  // first one.
  EXPECT_EQ(statistics.total_deliveries().at(AUDIT).oldest_created_at, t(700));
}

}  // namespace
}  // namespace qls::sync
