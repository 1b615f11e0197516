// The etcd store of a fleet against real etcd members, two instances in one
// process: holds spread and handed over at a safe point, a save fenced once
// the lock moved, a hold lost by its deadline when etcd stops answering, the
// one-time import of a checkpoint file, one-shot runs.
#include "checkpoint/etcd/etcd_checkpoint_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/checkpoint_test_support.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"
#include "exceptions/exceptions.hpp"
#include "net/etcd/etcd_client.hpp"
#include "support/etcd_cluster.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/run_coroutine.hpp"

namespace qls::checkpoint::etcd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::EtcdCluster;
using test_support::run_until_done;
using ::testing::HasSubstr;
using testing_support::FP;
using testing_support::TempDir;

// Runs the loop until `done` holds; false after the time-out.
bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = 15s) {
  // The condition is tested between slices of 20 ms, not inside a handler, so it may itself run
  // the loop, as value_of does. The restart is needed because a loop that ran out of work stays
  // stopped, and the next run_for would return at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_for(20ms);
    io.restart();
  }
  return true;
}

class EtcdStoreTest : public ::testing::Test {
 protected:
  // All four jobs share FP as the expected fingerprint. The lease of 3 s is the bound that the
  // deadline test measures against.
  EtcdStoreSettings settings(const std::string& instance, bool one_shot = false) {
    return EtcdStoreSettings{.etcd = config::EtcdStoreConfig{.endpoints = cluster.client_urls(),
                                                             .key_prefix = "test/",
                                                             .lease_seconds = 3},
                             .instance_id = instance,
                             .one_shot = one_shot,
                             .job_fingerprints = {{"a", FP}, {"b", FP}, {"c", FP}, {"d", FP}},
                             .checkpoints_dir_path = dir.path(),
                             .status = nullptr};
  }

  net::etcd::EtcdClient client() {
    return net::etcd::EtcdClient(io.get_executor(), {.endpoints = cluster.client_urls()});
  }
  // A missing key and an empty value both give an empty string. Waiting for the answer runs the
  // shared loop, so runners started on it can make progress during the call.
  std::string value_of(const std::string& key) {
    auto c = client();
    const auto answer = run_until_done(io, c.range({.key = key}));
    return answer.kvs.empty() ? "" : answer.kvs.front().value;
  }

  std::unique_ptr<JobHold> hold(CheckpointStore& store, const std::string& job) {
    return run_until_done(io, store.acquire_hold(job, true));
  }

  EtcdCluster cluster;
  TempDir dir{"qls-etcd-store"};
  asio::io_context io;
  test_support::LogCapture log;
};

// A job as the runner runs it: holds it, lets go when asked (a safe point)
// or when the hold is lost, and takes it again.
struct Runner {
  std::unique_ptr<JobHold> hold;
  int takes = 0;
  asio::cancellation_signal cancel;
  bool ended = false;
};

// The job name is taken by value because the coroutine outlives the argument it was started with.
// Store and runner are references and must stay alive until it ends, which happens only by
// cancellation or an error, as the loop has no exit.
asio::awaitable<void> run_job(CheckpointStore& store, std::string job, Runner& runner) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    runner.hold = co_await store.acquire_hold(job, true);
    ++runner.takes;
    (void)co_await (runner.hold->wait_lost() || runner.hold->wait_release_requested());
    // The old hold must go before the next one is asked for. An empty hold is also what the tests
    // read as the job being let go.
    runner.hold.reset();
  }
}

// Starts runners and, on the way out, cancels them and runs the loop until
// each has ended (their frames use the store and the runner).
class Runners {
 public:
  explicit Runners(asio::io_context& io) : io_(io) {}
  // The completion handlers write to the runners, so the map must not be destroyed before they
  // have run. Emitting the signal only asks for the end; the loop has to run for the coroutines to
  // unwind, for up to the default 15 s.
  ~Runners() {
    for (auto& [key, r] : runners_) r.cancel.emit(asio::cancellation_type::terminal);
    run_until(io_, [&] {
      for (auto& [key, r] : runners_)
        if (!r.ended) return false;
      return true;
    });
  }
  Runner& start(CheckpointStore& store, const std::string& job, const std::string& key) {
    // Map nodes keep their address when others are added, so the reference stays good for the
    // coroutine and the caller. Each key must be used once, or two coroutines would share one
    // Runner.
    Runner& r = runners_[key];
    asio::co_spawn(io_, run_job(store, job, r),
                   asio::bind_cancellation_slot(r.cancel.slot(),
                                                [&r](std::exception_ptr) { r.ended = true; }));
    return r;
  }

 private:
  asio::io_context& io_;
  std::map<std::string, Runner> runners_;
};

TEST_F(EtcdStoreTest, JobsSpreadOverTheInstancesAndMoveOnlyWhenLetGo) {
  EtcdCheckpointStore first(settings("instance-1"));
  EtcdCheckpointStore second(settings("instance-2"));
  const std::vector<std::string> jobs = {"a", "b", "c", "d"};
  // Declared after the stores so that it is destroyed first, while the coroutines can still use
  // them.
  Runners runners(io);
  std::map<std::string, Runner*> on_first, on_second;
  for (const auto& job : jobs) on_first[job] = &runners.start(first, job, "1" + job);
  const auto held = [&](std::map<std::string, Runner*>& group) {
    int n = 0;
    // An instance that is still waiting has no hold object at all, so the pointer is tested before
    // the validity.
    for (auto& [job, r] : group) n += r->hold && r->hold->is_valid();
    return n;
  };
  ASSERT_TRUE(run_until(io, [&] { return held(on_first) == 4; })) << log.text();
  for (const auto& job : jobs) EXPECT_EQ(value_of("test/holds/" + job), "instance-1");

  for (const auto& job : jobs) on_second[job] = &runners.start(second, job, "2" + job);
  // Four jobs over two instances settle at two each; the second instance gets its share only as
  // the first lets go.
  ASSERT_TRUE(run_until(io, [&] { return held(on_first) == 2 && held(on_second) == 2; }))
      << log.text();
  for (const auto& job : jobs) {
    // Never both at once, and etcd agrees with the one that holds it.
    const bool mine = on_first[job]->hold && on_first[job]->hold->is_valid();
    // The two flags must differ, so the check fails when both instances hold the job and also when
    // neither does.
    EXPECT_NE(mine, on_second[job]->hold && on_second[job]->hold->is_valid()) << job;
    EXPECT_EQ(value_of("test/holds/" + job), mine ? "instance-1" : "instance-2");
  }
  // Going from four jobs to two takes exactly two handovers; a higher count would mean that jobs
  // moved back and forth.
  EXPECT_EQ(e2e::count_of(log.text(), "Sync job hold handed over: "), 2u) << log.text();
  EXPECT_THAT(log.text(), HasSubstr("to=instance-2"));
  EXPECT_THAT(log.text(),
              HasSubstr("Fleet members: instance=instance-1 members=instance-1,instance-2"));
}

TEST_F(EtcdStoreTest, ASaveIsRefusedOnceTheLockIsAnotherInstancesAndNothingGoesBack) {
  EtcdCheckpointStore first(settings("instance-1", true));
  EtcdCheckpointStore second(settings("instance-2", true));
  auto held = hold(first, "a");
  const JobCheckpoint one("a", FP, {{"audit", EndpointCheckpoint("c1")}});
  run_until_done(io, first.save(*held, one));
  EXPECT_EQ(value_of("test/checkpoints/a"), encode_checkpoint_file(one));

  // The lease ends behind the holder's back (as when it was stopped past its
  // lease): another instance takes the job and saves.
  auto c = client();
  const auto lock = run_until_done(io, c.range({.key = "test/holds/a"}));
  // Revoking a lease makes etcd delete the keys attached to it, so the lock disappears while the
  // first store's hold object still exists.
  run_until_done(io, c.lease_revoke(lock.kvs.at(0).lease));
  auto taken = hold(second, "a");
  const JobCheckpoint two("a", FP, {{"audit", EndpointCheckpoint("c2")}});
  // The new holder continues from the record that the previous one saved.
  EXPECT_EQ(run_until_done(io, second.load(*taken)), one);
  run_until_done(io, second.save(*taken, two));

  try {
    // The cursor c0 differs from both saved ones, so a write that slipped through would show in
    // the stored value below.
    run_until_done(
        io, first.save(*held, JobCheckpoint("a", FP, {{"audit", EndpointCheckpoint("c0")}})));
    ADD_FAILURE() << "the save went through";
  } catch (const exceptions::JobHoldLostError& error) {
    EXPECT_STREQ(error.what(),
                 "Checkpoint save refused by etcd, the job is no longer held by this instance: "
                 "job_id=a instance=instance-1 holder=instance-2.");
  }
  // The refused save also ends the hold on the losing side, so its owner can see that the job is
  // gone.
  EXPECT_FALSE(held->is_valid());
  EXPECT_EQ(value_of("test/checkpoints/a"), encode_checkpoint_file(two));

  // One-shot: a job held elsewhere is refused at once.
  EtcdCheckpointStore third(settings("instance-3", true));
  testing_support::expect_checkpoint_error(
      [&] { hold(third, "a"); },
      "Sync job is already running: job_id=a instance=instance-3 holder=instance-2");
}

TEST_F(EtcdStoreTest, AHoldEndsByItsDeadlineWhenEtcdStopsAnswering) {
  EtcdCheckpointStore store(settings("instance-1"));
  Runners runners(io);
  Runner& runner = runners.start(store, "a", "a");
  ASSERT_TRUE(run_until(io, [&] { return runner.hold && runner.hold->is_valid(); })) << log.text();
  cluster.pause(0);
  const auto paused = std::chrono::steady_clock::now();
  // The runner drops its hold when wait_lost completes, so an empty pointer means the loss was
  // noticed locally, without an answer from etcd.
  ASSERT_TRUE(run_until(
      io, [&] { return !runner.hold; }, 10s))
      << log.text();
  // Lost before the lease of 3 s could have run out in etcd.
  EXPECT_LT(std::chrono::steady_clock::now() - paused, 3s);
  EXPECT_THAT(log.text(), HasSubstr("Sync job hold lost: job_id=a instance=instance-1 "
                                    "reason=keepalive_deadline"));
  EXPECT_THAT(log.text(), HasSubstr("etcd unavailable, no job runs without its hold: "
                                    "instance=instance-1"));
  cluster.resume(0);
  // The count tells a fresh hold from the first one: one take before the pause and one after etcd
  // answers again.
  ASSERT_TRUE(run_until(
      io, [&] { return runner.takes == 2 && runner.hold; }, 20s))
      << log.text();
  EXPECT_THAT(log.text(), HasSubstr("etcd available again: instance=instance-1"));
}

TEST_F(EtcdStoreTest, AValidCheckpointFileIsImportedOnceAndAForeignOneNot) {
  const FileCheckpointStorage files(dir.path());
  const JobCheckpoint from_file("a", FP, {{"audit", EndpointCheckpoint("file-cursor")}});
  files.save_job_checkpoint(from_file);
  // This fingerprint is not the FP that the settings expect for job b, so its file must be passed
  // over and the load finds nothing.
  files.save_job_checkpoint(JobCheckpoint("b", std::string(64, 'f')));
  EtcdCheckpointStore store(settings("instance-1", true));
  {
    auto a = hold(store, "a");
    // The first load finds no record in etcd, takes the one from the file and stores it under the
    // job's key.
    EXPECT_EQ(run_until_done(io, store.load(*a)), from_file);
    EXPECT_EQ(value_of("test/checkpoints/a"), encode_checkpoint_file(from_file));
    const JobCheckpoint next("a", FP, {{"audit", EndpointCheckpoint("next")}});
    // Moves etcd past the file's cursor, so a second import would show as a step back to
    // file-cursor.
    run_until_done(io, store.save(*a, next));
    auto b = hold(store, "b");
    EXPECT_EQ(run_until_done(io, store.load(*b)), std::nullopt);
  }
  // Letting go of a hold is finished on the loop, after the block has ended. Without this wait the
  // one-shot store could find the job still held, and such a run is refused at once instead of
  // waiting.
  ASSERT_TRUE(run_until(io, [&] { return value_of("test/holds/a").empty(); }));
  auto again = hold(store, "a");
  EXPECT_EQ(run_until_done(io, store.load(*again)),
            JobCheckpoint("a", FP, {{"audit", EndpointCheckpoint("next")}}));
  EXPECT_EQ(e2e::count_of(log.text(), "Checkpoint file imported into etcd: job_id=a"), 1u)
      << log.text();
  EXPECT_THAT(log.text(), HasSubstr("Checkpoint file not imported into etcd, it was written for "
                                    "other job settings: job_id=b"));
}

}  // namespace
}  // namespace qls::checkpoint::etcd
