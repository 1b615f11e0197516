/*
 * Runs the whole synchronization runner in one thread against a fake page source, a real loopback
 * receiver and checkpoints in a temporary directory. Each test scripts pages or failures, starts
 * run_app as a task on the fixture's loop and drives that loop until the task ends or the awaited
 * state is reached. Results are judged by the lines received, the log, the error the task ended
 * with and whether a job's lock can be taken afterwards. Continuous runs are ended by a
 * cancellation or by an error that stops them, and their pauses pass in simulated time.
 */
#include "sync/app_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoint/checkpoint_manager.hpp"
#include "checkpoint/file_checkpoint_lock.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"
#include "checkpoint/file_checkpoint_store.hpp"
#include "exceptions/exceptions.hpp"
#include "support/fake_page_source.hpp"
#include "support/line_receiver.hpp"
#include "support/simulated_time.hpp"
#include "support/sync_test_support.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;
using config::QuvelaEndpointTypeConfig;
using test_support::run_simulated;
using test_support::SimulatedTime;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only the jobs and the page memory budget differ between tests. The budget is in MiB, and the
// default of 64 leaves the small pages of most tests far below it.
config::Config make_config(std::vector<config::SyncJobsConfig> jobs,
                           std::int64_t page_memory_budget_mib = 64) {
  return config::Config{
      .log = {},
      .global_config = {.page_memory_budget_mib = page_memory_budget_mib},
      .quvela = config::QuvelaConfig{.api_server = "https://api.example.test",
                                     .system_token = "token",
                                     .secret_key = "secret"},
      .sync_jobs = std::move(jobs),
  };
}

utils::NaiveDateTime now_fixed() {
  return utils::NaiveDateTime::from_fields(2025, 6, 30, 12, 0, 0);
}
// Counts days of 24 hours on the naive time, so a change to or from summer time does not shift the
// hour: 200 days before 2025-06-30 12:00 is 2024-12-12 12:00.
utils::NaiveDateTime days_before_now(int days) {
  return utils::NaiveDateTime(now_fixed().as_sys_seconds() - std::chrono::hours(24) * days);
}

// Looks at the runner's own logger only and keeps the order of logging.
std::vector<std::string> messages_with_prefix(const LogCapture& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& m : log.messages("sync.app_runner"))
    if (m.starts_with(prefix)) out.push_back(m);
  return out;
}

class AppRunnerTest : public ::testing::Test {
 protected:
  // Declared before the members that use it, so that it is destroyed after them.
  asio::io_context io;
  TempDir checkpoints;
  checkpoint::FileCheckpointStore store{checkpoints.path()};
  FakePageSource source;
  LineReceiver receiver{io};
  unsigned short port = 0;
  // Stands still until a test moves it; its local time is now_fixed().
  SimulatedTime time{SimulatedTime::at_local(now_fixed())};

  void SetUp() override {
    port = LineReceiver::free_port(io);
    receiver.listen(port);
  }

  // Runs the task to its end, then stops the receiver and lets it finish.
  std::exception_ptr run(asio::awaitable<void> task) {
    // The loop is driven one handler at a time because the listening receiver would keep io.run()
    // busy after the task is done. A task that never ends would hang here, so this suits runs that
    // finish by themselves.
    TaskRunner runner(io);
    runner.start(std::move(task));
    while (!runner.done()) io.run_one();
    receiver.stop();
    io.run();
    return runner.error();
  }

  // Hands out pointers to fixture members; a test that replaces one must keep its own object alive
  // until the run is over.
  AppRunnerOverrides overrides() {
    return AppRunnerOverrides{.page_source = &source, .time = &time};
  }
};

// One failing job must not stop the others: job-a and job-c deliver, and the failure is reported
// at the end as one error naming job-b. The last three lines come in configuration order, after
// the line job-c logs while it starts.
TEST_F(AppRunnerTest, OneShotRunGathersFailedJobsInConfigurationOrder) {
  LogCapture log;
  source.add(AUDIT, std::nullopt, make_page(1, 1, "c1"));
  source.fail(PHONE, std::make_exception_ptr(exceptions::QuvelaApiConnectionError(
                         "Quvela Admin API connection failed.")));
  // The boolean before the port turns checkpointing on; job-c runs without it, which accounts for
  // its extra log line.
  auto config =
      make_config({make_job("job-a", {{AUDIT, std::nullopt}}, std::nullopt, true, port),
                   make_job("job-b", {{PHONE, std::nullopt}}, std::nullopt, true, port),
                   make_job("job-c", {{AUDIT, std::nullopt}}, std::nullopt, false, port)});

  auto error = run(run_app(config, SyncMode::ONCE, 100, store, overrides()));

  ASSERT_NE(error, nullptr);
  EXPECT_EQ(exceptions::error_type_name(error), "SyncRunError");
  EXPECT_EQ(what_of(error), "Synchronization failed for 1 job(s): job-b.");
  EXPECT_THAT(
      log.messages("sync.app_runner"),
      ElementsAre("Synchronization app runner started: sync_mode=once sync_jobs=3",
                  "One-shot synchronization started: sync_jobs=3",
                  "Checkpointing disabled for sync job: job_id=job-c",
                  "One-shot sync job finished: job_id=job-a",
                  "One-shot sync job failed: job_id=job-b error_type=QuvelaApiConnectionError "
                  "error=Quvela Admin API connection failed.",
                  "One-shot sync job finished: job_id=job-c"));
  // The page's single record, once for job-a and once for job-c.
  EXPECT_EQ(receiver.lines().size(), 2u);
}

TEST_F(AppRunnerTest, OneShotSuccessSavesCursorsAndReleasesLocks) {
  LogCapture log;
  source.add(AUDIT, std::nullopt, make_page(1, 2, "c1"));
  auto config = make_config({make_job("job-a", {{AUDIT, std::nullopt}}, std::nullopt, true, port)});

  EXPECT_EQ(run(run_app(config, SyncMode::ONCE, 100, store, overrides())), nullptr);

  EXPECT_THAT(log.messages("sync.app_runner").back(),
              "One-shot synchronization finished: sync_jobs=1");
  EXPECT_EQ(receiver.lines().size(), 2u);
  checkpoint::FileCheckpointStorage storage(checkpoints.path());
  auto saved = storage.load_job_checkpoint("job-a");
  ASSERT_TRUE(saved.has_value());
  // A second storage object on the same directory, so the lock can be taken only if the finished
  // run let go of it.
  auto lock = storage.open_job_lock("job-a");
  EXPECT_NO_THROW(lock.acquire());  // released by the run
}

// Twelve jobs share a budget of 1 MiB, far less than their queues would hold
// (each page is about 100 KiB), and one job meets a page of 1.2 MiB, larger
// than the whole budget: every record still arrives and the run ends.
TEST_F(AppRunnerTest, ManyJobsShareASmallPageMemoryBudgetAndDeliverEverything) {
  constexpr int PAGES = 5, PER_PAGE = 100;
  // The pages form a chain: the first is asked for without a cursor and names a1, the next is
  // stored under a1 and names a2, and the fifth names none, which ends the endpoint.
  for (int page = 0; page < PAGES; ++page)
    source.add(ACTIVITY, page ? std::optional("a" + std::to_string(page)) : std::nullopt,
               make_body_page(page * PER_PAGE, PER_PAGE, 1000,
                              page + 1 < PAGES ? std::optional("a" + std::to_string(page + 1))
                                               : std::nullopt));
  // 300 records with bodies of 4000 bytes make 1.2 million bytes, more than the 1,048,576 of the
  // budget. It must be let through all the same, or its job would wait for ever.
  source.add(AUDIT, std::nullopt, make_body_page(0, 300, 4000));
  std::vector<config::SyncJobsConfig> jobs;
  for (int j = 0; j < 11; ++j)
    jobs.push_back(
        make_job("job-" + std::to_string(j), {{ACTIVITY, std::nullopt}}, std::nullopt, true, port));
  jobs.push_back(make_job("job-big", {{ACTIVITY, std::nullopt}, {AUDIT, std::nullopt}},
                          std::nullopt, true, port));
  auto config = make_config(std::move(jobs), 1);

  TaskRunner runner(io);
  runner.start(run_app(config, SyncMode::ONCE, 100, store, overrides()));
  // A deadlock over the budget raises no error, so real time bounds the loop; waiting at most 100
  // ms per step lets it look at the deadline even when no handler runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!runner.done() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(runner.done()) << "a job waited for the budget for ever";
  receiver.stop();
  io.run();
  EXPECT_EQ(runner.error(), nullptr) << what_of(runner.error());
  // Twelve jobs each send 5 x 100 activity records and job-big 300 more: 6300 lines.
  EXPECT_EQ(receiver.lines().size(), std::size_t{12 * PAGES * PER_PAGE + 300});
}

TEST_F(AppRunnerTest, CancelledOneShotRunPassesTheCancellationOnWithoutFailures) {
  LogCapture log;
  // Never opened, so the job stays inside its first page request and only the cancellation can end
  // it.
  Gate stuck(io.get_executor());
  source.before_page = [&]() -> asio::awaitable<void> { co_await stuck.wait(); };
  auto config = make_config({make_job("job-a", {{AUDIT, std::nullopt}}, std::nullopt, true, port)});
  TaskRunner runner(io);
  runner.start(run_app(config, SyncMode::ONCE, 100, store, overrides()));
  // Runs all that is ready, which brings the job to the closed gate; the one recorded query proves
  // that it got there before the cancellation.
  io.poll();
  ASSERT_EQ(source.queries.size(), 1u);

  runner.cancel();
  while (!runner.done()) io.run_one();

  EXPECT_TRUE(is_operation_aborted(runner.error()));
  // The start line is still the last one: a cancelled job is logged neither as failed nor as
  // finished.
  EXPECT_EQ(log.messages("sync.app_runner").back(),
            "One-shot synchronization started: sync_jobs=1");
  checkpoint::FileCheckpointStorage storage(checkpoints.path());
  auto lock = storage.open_job_lock("job-a");
  EXPECT_NO_THROW(lock.acquire());
  receiver.stop();
  io.run();
}

// With 200 days to look back, authentication is beyond its 180 days while activity is still within
// reach, so the message lists authentication alone.
TEST_F(AppRunnerTest, LookbackMessageNamesOnlyTheEndpointsOutOfReach) {
  LogCapture log;
  auto config =
      make_config({make_job("job-a", {{ACTIVITY, std::nullopt}, {AUTHENTICATION, std::nullopt}},
                            days_before_now(200), true, port)});

  auto error = run(run_app(config, SyncMode::ONCE, 100, store, overrides()));

  EXPECT_EQ(what_of(error), "Synchronization failed for 1 job(s): job-a.");
  const std::string lookback =
      "Sync job from_datetime is older than the allowed Quvela API log lookback for one or more "
      "endpoints and cannot be used without an existing checkpoint cursor for each affected "
      "endpoint: job_id=job-a from_datetime=" +
      days_before_now(200).to_string() +
      " affected_endpoints=authentication(max_lookback_days=180).";
  EXPECT_THAT(messages_with_prefix(log, "One-shot sync job failed"),
              ElementsAre("One-shot sync job failed: job_id=job-a "
                          "error_type=LogLookbackExceededException error=" +
                          lookback));
  // The check comes before any fetch: even the endpoint within reach was not queried.
  EXPECT_TRUE(source.queries.empty());
}

// On the production path, with simulated time: a job whose lock another
// holder has tries again every interval (here at 0, 60 and 120 seconds) while
// the other job runs, and takes the lock at the first try after it is free.
TEST_F(AppRunnerTest, ContinuousJobRetriesAHeldLockEveryIntervalWhileOthersRun) {
  using std::chrono::seconds;
  LogCapture log;
  source.add(AUDIT, std::nullopt, make_page(1, 1, "c1"));
  auto config = make_config({make_job("job-a", {{AUDIT, std::nullopt}}, std::nullopt, true, port),
                             make_job("job-b", {{AUDIT, std::nullopt}}, std::nullopt, true, port)});
  checkpoint::FileCheckpointStorage storage(checkpoints.path());
  // A lock taken through a separate storage object on the same directory plays the other holder.
  auto other_process_lock = storage.open_job_lock("job-b");
  other_process_lock.acquire();
  const auto failures = [&] {
    return messages_with_prefix(log, "Sync job checkpoint startup failed").size();
  };

  const auto start = time.steady_now();
  TaskRunner runner(io);
  runner.start(run_app(config, SyncMode::CONTINUOUS, 100, store, overrides()));
  std::vector<std::chrono::steady_clock::duration> failed_at;
  for (std::size_t n = 1; n <= 3; ++n) {
    // run_simulated moves the time only when the loop is idle, and the condition is checked after
    // each step, so the clock still shows the moment of the nth failure when it is read.
    ASSERT_TRUE(run_simulated(io, time, [&] { return failures() == n; })) << n;
    failed_at.push_back(time.steady_now() - start);
  }
  EXPECT_THAT(failed_at, ElementsAre(seconds(0), seconds(60), seconds(120)));
  // Released at 120 simulated seconds, just after the third failure. The clock stands still
  // between the run_simulated calls, so the next try is the one at 180.
  other_process_lock.release();
  // One record from each job; job-b's can come only after it has the lock.
  ASSERT_TRUE(run_simulated(io, time, [&] { return receiver.lines().size() == 2; }));
  EXPECT_EQ(time.steady_now() - start, seconds(180));
  EXPECT_EQ(failures(), 3u);
  // A continuous run does not end by itself. The handlers must run on after the request, so that
  // the jobs can unwind and release their locks.
  runner.cancel();
  while (!runner.done()) io.run_one();
  receiver.stop();
  io.run();

  EXPECT_TRUE(is_operation_aborted(runner.error()));
  // Ends at the colon, so what the lock's message says after it is left open.
  const std::string failure =
      "Sync job checkpoint startup failed: job_id=job-b retry_after_seconds=60 "
      "error_type=CheckpointException error=Sync job is already running: ";
  for (const auto& line : messages_with_prefix(log, "Sync job checkpoint startup failed"))
    EXPECT_THAT(line, HasSubstr(failure));
  EXPECT_EQ(log.messages("sync.app_runner").back(),
            "Continuous synchronization cancellation requested.");
  EXPECT_NO_THROW(other_process_lock.acquire());  // both jobs let their locks go
}

// Unlike a held lock, which is tried again, a from_datetime out of reach ends the run. The error
// keeps its own type here, where a one-shot run wraps failures in SyncRunError, and job-ok must be
// stopped and its lock released as well.
TEST_F(AppRunnerTest, ContinuousLookbackViolationEndsTheWholeRun) {
  LogCapture log;
  auto config = make_config(
      {make_job("job-ok", {{AUDIT, std::nullopt}}, std::nullopt, true, port),
       make_job("job-old", {{AUTHENTICATION, std::nullopt}}, days_before_now(200), true, port)});
  auto error = run(run_app(config, SyncMode::CONTINUOUS, 100, store, overrides()));

  EXPECT_EQ(exceptions::error_type_name(error), "LogLookbackExceededException");
  checkpoint::FileCheckpointStorage storage(checkpoints.path());
  auto lock = storage.open_job_lock("job-ok");
  EXPECT_NO_THROW(lock.acquire());
}

// The start-up lines of a continuous run come in the runner's order: the
// runner, then the line that every job's task exists, and only then what the
// jobs themselves log; with configuration updates (as the program runs) as
// without them.
TEST_F(AppRunnerTest, ContinuousStartUpLinesComeBeforeAnyJobRuns) {
  for (const bool with_updates : {false, true}) {
    SCOPED_TRACE(with_updates ? "with configuration updates" : "without");
    LogCapture log;
    ConfigurationUpdates updates;
    auto config =
        make_config({make_job("job-a", {{AUDIT, std::nullopt}}, std::nullopt, false, port),
                     make_job("job-b", {{AUDIT, std::nullopt}}, std::nullopt, true, port)});
    // Used instead of the fixture's clock and never advanced, so a job that reaches its pause
    // stays there and logs no second cycle.
    SimulatedTime standing(SimulatedTime::at_local(now_fixed()));  // every pause lasts
    auto options = overrides();
    options.time = &standing;
    if (with_updates) options.configuration_updates = &updates;
    TaskRunner runner(io);
    runner.start(run_app(config, SyncMode::CONTINUOUS, 100, store, options));
    // Two pauses asked for are the sign that start-up is over. Ten real seconds without a handler
    // also end the loop, and the checks below then show which lines are there.
    while (standing.sleeps().size() < 2 && io.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    // The run must be over before the round ends, since it holds pointers to this round's clock
    // and updates.
    runner.cancel();
    while (!runner.done()) io.run_one();

    std::vector<std::string> lines;
    // Entries of all loggers together, because the order under test runs across the runner's lines
    // and the jobs' own.
    for (const auto& entry : log.entries()) lines.push_back(entry.message);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Synchronization app runner started: sync_mode=continuous sync_jobs=2");
    EXPECT_EQ(lines[1], "Continuous synchronization started: sync_jobs=2");
    EXPECT_EQ(lines[2], "Checkpointing disabled for sync job: job_id=job-a");
    EXPECT_EQ(lines[3], "Sync job cycle started: job_id=job-a");
    // A loop that has run out of work stays stopped until it is restarted, so this readies it for
    // the next round and for the final run.
    io.restart();
  }
  receiver.stop();
  io.run();
}

}  // namespace
}  // namespace qls::sync
