// A continuous job under a store whose hold can be lost, asked back or
// refused: the job stops (at once, or at its safe point when asked), counts
// nothing for the batch it stopped on, and takes the job again through a new
// hold, resuming from the last saved cursor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoint/checkpoint_store.hpp"
#include "exceptions/exceptions.hpp"
#include "support/fake_page_source.hpp"
#include "support/line_receiver.hpp"
#include "support/simulated_time.hpp"
#include "support/sync_test_support.hpp"
#include "sync/app_runner.hpp"
#include "utils/wake_flag.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class FakeHold final : public checkpoint::JobHold {
 public:
  FakeHold(std::string job_id, const asio::any_io_executor& executor)
      : job_id_(std::move(job_id)), lost_(executor), release_(executor) {}
  const std::string& job_id() const noexcept override { return job_id_; }
  bool is_valid() const noexcept override { return valid; }
  asio::awaitable<void> wait_lost() override { return lost_.wait(); }
  asio::awaitable<void> wait_release_requested() override { return release_.wait(); }

  void lose() {
    valid = false;
    lost_.set();
  }
  void ask_back() { release_.set(); }
  bool valid = true;

 private:
  std::string job_id_;
  utils::WakeFlag lost_;
  utils::WakeFlag release_;
};

// Keeps one job's checkpoint in memory; `on_save` runs before each save and
// may refuse it.
class FakeStore final : public checkpoint::CheckpointStore {
 public:
  asio::awaitable<std::unique_ptr<checkpoint::JobHold>> acquire_hold(std::string_view job_id,
                                                                     bool) override {
    auto hold = std::make_unique<FakeHold>(std::string(job_id), co_await asio::this_coro::executor);
    last_hold = hold.get();
    ++acquisitions;
    co_return hold;
  }
  asio::awaitable<std::optional<checkpoint::JobCheckpoint>> load(checkpoint::JobHold&) override {
    co_return stored;
  }
  asio::awaitable<void> save(checkpoint::JobHold& hold,
                             const checkpoint::JobCheckpoint& checkpoint) override {
    if (on_save && !on_save(static_cast<FakeHold&>(hold)))
      throw exceptions::JobHoldLostError("Checkpoint save refused: job_id=" + hold.job_id());
    stored = checkpoint;
    co_return;
  }
  std::optional<checkpoint::JobCheckpoint> peek(std::string_view) const override { return stored; }
  std::vector<std::string> offline_problems(const config::Config&) const override { return {}; }
  std::vector<checkpoint::CheckpointStoreProbe> connection_probes() const override { return {}; }

  std::optional<checkpoint::JobCheckpoint> stored;
  std::function<bool(FakeHold&)> on_save;  // false: refuse
  FakeHold* last_hold = nullptr;
  int acquisitions = 0;
};

struct HoldCase {
  std::string name;
  // What happens to the first hold once the first page is delivered: at its
  // save, or while the second page is fetched.
  enum { LOST, ASKED_BACK, INVALID, SAVE_REFUSED } event;
  std::string line;  // of "sync.job_runner" or "sync.app_runner"
};

TEST(HeldJob, StopsOnALostHoldOrARequestAndTakesTheJobAgain) {
  const std::vector<HoldCase> cases = {
      {"lost while fetching", HoldCase::LOST, "Sync job stopped, its hold is lost: job_id=job-a"},
      {"asked back", HoldCase::ASKED_BACK,
       "Sync job let go of its hold at a safe point: job_id=job-a"},
      {"no longer valid before a send", HoldCase::INVALID,
       "Sync job stopped, its hold is lost: job_id=job-a error=Sync job hold is no longer valid: "
       "job_id=job-a."},
      {"save refused", HoldCase::SAVE_REFUSED,
       "Sync job stopped, its hold is lost: job_id=job-a error=Checkpoint save refused: "
       "job_id=job-a"},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    asio::io_context io;
    LineReceiver receiver(io);
    const unsigned short port = LineReceiver::free_port(io);
    receiver.listen(port);
    FakePageSource source;
    source.add(AUDIT, std::nullopt, make_page(1, 2, "c1"));
    source.add(AUDIT, "c1", make_page(3, 1, "c2"));
    FakeStore store;
    Gate never(io.get_executor());
    Gate first_saved(io.get_executor());
    int fetches = 0;
    source.before_page = [&]() -> asio::awaitable<void> {
      // The second page of the first hold, once the first page's cursor is
      // saved: only the event can end the job now.
      if (store.acquisitions == 1 && ++fetches == 2 &&
          (c.event == HoldCase::LOST || c.event == HoldCase::ASKED_BACK)) {
        co_await first_saved.wait();
        if (c.event == HoldCase::LOST)
          store.last_hold->lose();
        else
          store.last_hold->ask_back();
        co_await never.wait();  // a stuck request: only the stop ends it
      }
    };
    store.on_save = [&](FakeHold& hold) {
      if (store.acquisitions > 1) return true;
      first_saved.open();
      if (c.event == HoldCase::INVALID) hold.valid = false;  // unnoticed until the next send
      return c.event != HoldCase::SAVE_REFUSED;
    };
    RunStatistics statistics(std::chrono::system_clock::now());
    // Stands still: the pause after the second hold's cycle lasts.
    test_support::SimulatedTime time(std::chrono::system_clock::now());
    const auto config = config::Config{
        .log = {},
        .global_config = {},
        .quvela =
            config::QuvelaConfig{
                .api_server = "https://api.example.test", .system_token = "t", .secret_key = "k"},
        .sync_jobs = {make_job("job-a", {{AUDIT, std::nullopt}}, std::nullopt, true, port)}};
    TaskRunner runner(io);
    runner.start(run_app(
        config, SyncMode::CONTINUOUS, 100, store,
        AppRunnerOverrides{.page_source = &source, .time = &time, .statistics = &statistics}));
    while (time.sleeps().empty() && !runner.done() &&
           io.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    ASSERT_FALSE(time.sleeps().empty()) << what_of(runner.error());
    runner.cancel();
    while (!runner.done()) io.run_one();
    receiver.stop();
    io.run();

    EXPECT_EQ(store.acquisitions, 2);
    std::vector<std::string> lines = log.messages("sync.job_runner");
    for (const std::string& line : log.messages("sync.app_runner")) lines.push_back(line);
    EXPECT_THAT(lines, Contains(c.line));
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("Sync job cycle failed"))));
    // The second hold resumes from the last saved cursor: what the first did
    // not save comes again, nothing is skipped.
    std::vector<std::string> expected = {"{\"n\":1}", "{\"n\":2}"};
    if (c.event == HoldCase::SAVE_REFUSED)
      expected.insert(expected.end(), {"{\"n\":1}", "{\"n\":2}"});
    expected.push_back("{\"n\":3}");
    EXPECT_EQ(receiver.lines(), expected);
    ASSERT_TRUE(store.stored.has_value());
    EXPECT_EQ(store.stored->find_endpoint("audit")->cursor(), "c2");
    const JobStatistics* job = statistics.find_job("job-a");
    ASSERT_NE(job, nullptr);
    EXPECT_THAT(job->batch_failures(), IsEmpty());
    EXPECT_THAT(job->cycle_failures(), IsEmpty());
  }
}

}  // namespace
}  // namespace qls::sync
