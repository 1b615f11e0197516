// The supervisor of a continuous run: the configurations published to it add,
// remove and change jobs at their safe points, an update that a job cannot
// start under leaves the others running, and a stop that comes at any moment
// of a change ends every job and lets every lock go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoint/file_checkpoint_storage.hpp"
#include "checkpoint/file_checkpoint_store.hpp"
#include "exceptions/exceptions.hpp"
#include "support/fake_page_source.hpp"
#include "support/line_receiver.hpp"
#include "support/simulated_time.hpp"
#include "support/sync_test_support.hpp"
#include "sync/app_runner.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;
using test_support::SimulatedTime;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<const config::Config> configuration(std::vector<config::SyncJobsConfig> jobs) {
  return std::make_shared<const config::Config>(config::Config{
      .log = {},
      .global_config = {},
      .quvela =
          config::QuvelaConfig{
              .api_server = "https://api.example.test", .system_token = "t", .secret_key = "k"},
      .sync_jobs = std::move(jobs),
  });
}

// A job reading audit records to the test's receiver.
config::SyncJobsConfig audit_job(const std::string& id, unsigned short port,
                                 std::optional<utils::NaiveDateTime> from = std::nullopt) {
  return make_job(id, {{AUDIT, std::nullopt}}, from, true, port);
}

// Counts the lines of `logger` that start with `prefix`.
std::size_t count(const LogCapture& log, std::string_view logger, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : log.messages(std::string(logger))) n += line.starts_with(prefix);
  return n;
}

class SupervisorTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir checkpoints;
  checkpoint::FileCheckpointStore store{checkpoints.path()};
  FakePageSource source;
  LineReceiver receiver{io};
  unsigned short port = LineReceiver::free_port(io);
  ConfigurationUpdates updates;
  // Stands still: every pause lasts until the stop.
  SimulatedTime time{
      SimulatedTime::at_local(utils::NaiveDateTime::from_fields(2025, 6, 30, 12, 0, 0))};
  TaskRunner runner{io};
  LogCapture log;

  void SetUp() override {
    receiver.listen(port);
    source.add(AUDIT, std::nullopt, make_page(1, 2, "c1"));
  }

  // Starts a continuous run of `first`; every pause lasts until the stop.
  void start(std::shared_ptr<const config::Config> first) {
    first_ = std::move(first);
    runner.start(
        run_app(*first_, SyncMode::CONTINUOUS, 100, store,
                AppRunnerOverrides{
                    .page_source = &source, .time = &time, .configuration_updates = &updates}));
  }

  // Runs the loop until `condition` holds or nothing is left to run.
  template <typename Condition>
  bool run_until(Condition condition) {
    while (!condition() && !runner.done())
      if (io.run_one_for(std::chrono::seconds(10)) == 0) break;
    return condition();
  }

  // Cancels the run, waits for its end, and checks that it ended as
  // cancelled with every job's lock let go.
  void stop_and_check(const std::vector<std::string>& job_ids) {
    runner.cancel();
    while (!runner.done()) io.run_one();
    EXPECT_TRUE(is_operation_aborted(runner.error())) << what_of(runner.error());
    EXPECT_EQ(log.messages("sync.app_runner").back(),
              "Continuous synchronization cancellation requested.");
    checkpoint::FileCheckpointStorage files(checkpoints.path());
    for (const auto& id : job_ids) {
      auto lock = files.open_job_lock(id);
      EXPECT_NO_THROW(lock.acquire()) << id;
    }
  }

  void TearDown() override {
    receiver.stop();
    io.restart();
    io.run();
  }

 private:
  std::shared_ptr<const config::Config> first_;
};

TEST_F(SupervisorTest, AddedJobStartsRemovedOneStopsChangedOneStartsAgain) {
  start(configuration({audit_job("a", port), audit_job("b", port)}));
  ASSERT_TRUE(run_until([&] { return time.sleeps().size() == 2; }));

  // Added: c starts at once, a and b go on.
  updates.publish(
      configuration({audit_job("a", port), audit_job("b", port), audit_job("c", port)}));
  ASSERT_TRUE(run_until([&] { return time.sleeps().size() == 3; }));
  EXPECT_THAT(log.messages("sync.app_runner"),
              Contains("Configuration reloaded: jobs_added=c jobs_removed=- jobs_changed=- "
                       "jobs_unchanged=2"));
  EXPECT_EQ(count(log, "sync.app_runner", "Sync job stops at its next safe point"), 0u);

  // Removed: b stops in its pause and is forgotten; changed: c starts again.
  auto changed_c = audit_job("c", port);
  const auto c_with_interval = config::SyncJobsConfig{
      .id = "c",
      .quvela_endpoints = changed_c.quvela_endpoints,
      .target = changed_c.target,
      .interval = 120,
  };
  updates.publish(configuration({audit_job("a", port), c_with_interval}));
  ASSERT_TRUE(run_until([&] { return time.sleeps().size() == 4; }));
  ASSERT_TRUE(run_until([&] { return count(log, "sync.app_runner", "Sync job removed") == 1; }));
  const auto lines = log.messages("sync.app_runner");
  EXPECT_THAT(lines, Contains("Configuration reloaded: jobs_added=- jobs_removed=b "
                              "jobs_changed=c jobs_unchanged=1"));
  EXPECT_THAT(lines, Contains("Sync job stops at its next safe point: job_id=b reason=removed"));
  EXPECT_THAT(lines, Contains("Sync job stops at its next safe point: job_id=c reason=changed"));
  EXPECT_THAT(lines, Contains("Sync job removed: job_id=b"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("job_id=a reason="))));
  EXPECT_EQ(count(log, "sync.job_runner", "Sync job cycle started: job_id=c"), 2u);
  EXPECT_EQ(count(log, "sync.job_runner", "Sync job cycle started: job_id=a"), 1u);
  // b let its lock go when it stopped, before the run ends.
  checkpoint::FileCheckpointStorage files(checkpoints.path());
  auto b_lock = files.open_job_lock("b");
  EXPECT_NO_THROW(b_lock.acquire());
  b_lock.release();
  stop_and_check({"a", "b", "c"});
}

// A changed job whose saved checkpoint its new settings refuse (another
// start time) cannot start: it says so and tries again each interval, while
// the run and the other job go on.
TEST_F(SupervisorTest, UpdateThatAJobCannotStartUnderLeavesTheOthersRunning) {
  start(configuration({audit_job("a", port), audit_job("b", port)}));
  ASSERT_TRUE(run_until([&] { return time.sleeps().size() == 2; }));

  updates.publish(configuration(
      {audit_job("a", port),
       audit_job("b", port, utils::NaiveDateTime::from_fields(2025, 6, 1, 0, 0, 0))}));
  // b's retry waits in the pause too.
  ASSERT_TRUE(run_until([&] { return time.sleeps().size() == 3; }));
  EXPECT_FALSE(runner.done()) << what_of(runner.error());
  const auto lines = log.messages("sync.app_runner");
  EXPECT_THAT(lines, Contains("Sync job stops at its next safe point: job_id=b reason=changed"));
  EXPECT_THAT(lines, Contains(::testing::AllOf(
                         HasSubstr("Sync job checkpoint startup failed: job_id=b "
                                   "retry_after_seconds=60 error_type=CheckpointException"),
                         HasSubstr("Checkpoint is incompatible with current sync job "
                                   "configuration: job_id=b."))));
  EXPECT_EQ(count(log, "sync.job_runner", "Sync job cycle started: job_id=a"), 1u);
  stop_and_check({"a", "b"});
}

enum class StopMoment { WITH_THE_UPDATE, ONCE_READ, ONCE_RESTARTED };

class SupervisorStopTest : public SupervisorTest,
                           public ::testing::WithParamInterface<StopMoment> {};

// A stop may come in the same turn as the update, once the supervisor has
// read it, or once the changed jobs run again: every time the run ends as
// cancelled and no job keeps its lock.
TEST_P(SupervisorStopTest, AStopDuringAChangeEndsEveryJob) {
  start(configuration({audit_job("a", port), audit_job("b", port)}));
  ASSERT_TRUE(run_until([&] { return time.sleeps().size() == 2; }));

  // b removed, a changed, c added.
  const auto a = audit_job("a", port);
  updates.publish(configuration(
      {config::SyncJobsConfig{
           .id = "a", .quvela_endpoints = a.quvela_endpoints, .target = a.target, .interval = 120},
       audit_job("c", port)}));
  if (GetParam() == StopMoment::ONCE_READ)
    ASSERT_TRUE(
        run_until([&] { return count(log, "sync.app_runner", "Configuration reloaded") == 1; }));
  if (GetParam() == StopMoment::ONCE_RESTARTED)
    ASSERT_TRUE(run_until(
        [&] { return count(log, "sync.job_runner", "Sync job cycle started: job_id=a") == 2; }));
  stop_and_check({"a", "b", "c"});
}

INSTANTIATE_TEST_SUITE_P(Moments, SupervisorStopTest,
                         ::testing::Values(StopMoment::WITH_THE_UPDATE, StopMoment::ONCE_READ,
                                           StopMoment::ONCE_RESTARTED));

}  // namespace
}  // namespace qls::sync
