// A stop request ends a continuous job only at a safe point: the batch being
// delivered is finished, nothing after it is taken, and a job in its pause
// ends at once.
#include <gtest/gtest.h>

#include "support/simulated_time.hpp"
#include "sync/job_runner.hpp"
#include "sync/support/sync_test_support.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;

std::vector<LogBatch> batches(int count) {
  std::vector<LogBatch> out;
  for (int i = 0; i < count; ++i)
    out.push_back(make_batch("job", i * 10, 10, "cursor-" + std::to_string(i)));
  return out;
}

// Polls the loop until `condition` holds (false when the loop ran dry).
template <typename Condition>
bool poll_until(asio::io_context& io, Condition condition) {
  for (int i = 0; i < 10000 && !condition(); ++i) {
    io.restart();
    if (io.poll() == 0 && !condition()) return false;
  }
  return condition();
}

struct StopCase {
  std::string name;
  std::optional<std::size_t> consumer_waits_on_call;  // the delivery in flight
  std::optional<std::size_t> producer_waits_before;   // the batch not yet fetched
  std::vector<std::int64_t> delivered;
};

TEST(SafePointStop, EndsTheJobBetweenBatchesOrInItsPause) {
  const std::vector<StopCase> cases = {
      {"during a delivery", 1, std::nullopt, {0, 10}},
      {"waiting for the next batch", std::nullopt, 2, {0, 10}},
      {"in the pause", std::nullopt, std::nullopt, {0, 10, 20, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Gate consumer_gate(io.get_executor());
    Gate producer_gate(io.get_executor());
    // Never moved on: a pause that only a stop ends.
    test_support::SimulatedTime time(std::chrono::system_clock::time_point{});
    ScriptedProducer producer({{batches(4), nullptr}});
    producer.wait_before = c.producer_waits_before;
    producer.gate = &producer_gate;
    RecordingConsumer consumer;
    consumer.wait_on_call = c.consumer_waits_on_call;
    consumer.gate = &consumer_gate;
    SafePointStop stop(io.get_executor());
    const config::SyncJobsConfig job = make_job("job");

    TaskRunner runner(io);
    JobStatistics statistics;
    runner.start(run_sync_job_continuously(job, producer, consumer, statistics,
                                           {.queue_max_size = 2, .time = &time, .stop = &stop}));
    ASSERT_TRUE(poll_until(io,
                           [&] {
                             if (c.consumer_waits_on_call)
                               return consumer.calls() > *c.consumer_waits_on_call;
                             if (c.producer_waits_before)
                               return consumer.consumed.size() == *c.producer_waits_before;
                             return time.sleeping() > 0;
                           }))
        << "calls=" << consumer.calls() << " consumed=" << consumer.consumed.size()
        << " yielded=" << producer.yielded() << " done=" << runner.done() << " "
        << what_of(runner.error());
    stop.request();
    consumer_gate.open();
    producer_gate.open();
    io.restart();
    io.run();
    ASSERT_TRUE(runner.done());
    EXPECT_EQ(runner.error(), nullptr) << what_of(runner.error());
    EXPECT_EQ(consumer.consumed, c.delivered);
    EXPECT_EQ(producer.cycle_count(), 1u);
  }
}

}  // namespace
}  // namespace qls::sync
