/*
 * Checks how a sync cycle moves batches from a producer through a bounded queue to a consumer, and
 * how its end, failure or cancellation reaches the caller. Both sides are scripted:
 * ScriptedProducer yields the listed pages and then ends or throws, and RecordingConsumer notes
 * what it was given. A Gate parks one side at a chosen batch and settle() runs the loop up to that
 * point; the test looks at the halted state, then opens the gate or cancels and runs the loop to
 * its end. Log lines are compared as text, so new wording in the runner fails these tests.
 */
#include "sync/job_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "exceptions/exceptions.hpp"
#include "siem/format/batch_formatter.hpp"
#include "support/fake_page_source.hpp"
#include "support/simulated_time.hpp"
#include "support/sync_test_support.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;
using test_support::run_simulated;
using test_support::SimulatedTime;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Numbers the batches from 1 with one record each, so batches("job-a", 3) reaches a consumer as 1,
// 2, 3; a count of 0 gives an empty list.
std::vector<LogBatch> batches(const std::string& job_id, int count) {
  std::vector<LogBatch> result;
  for (int i = 1; i <= count; ++i) result.push_back(make_batch(job_id, i, 1));
  return result;
}

// Makes a new exception object on each call. A test that compares the error it gets back by
// pointer has to keep the one pointer it put into the script.
std::exception_ptr api_error() {
  return std::make_exception_ptr(
      exceptions::QuvelaApiConnectionError("Quvela Admin API connection failed."));
}

std::exception_ptr delivery_error() {
  return std::make_exception_ptr(
      exceptions::SiemDeliveryError("SIEM log payload must be mappable to CEF."));
}

// Runs the loop until nothing is ready, without waiting for any timer.
void settle(asio::io_context& io) {
  // A poll or run that ran out of work leaves the context stopped, and a stopped context returns
  // at once without running a handler.
  io.restart();
  io.poll();
}

TEST(SyncJobCycleTest, DeliversEveryBatchInOrderAndLogsStartAndFinish) {
  // The queue lines are written at DEBUG level, so the capture has to take that level for the
  // count below to see them.
  LogCapture log(/*debug=*/true);
  auto job = make_job("job-a");
  // A scripted cycle is a list of pages and an error to end with; a null error ends the cycle
  // normally.
  ScriptedProducer producer({{batches("job-a", 3), nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;

  EXPECT_EQ(
      run_to_end(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 2})),
      nullptr);

  EXPECT_THAT(consumer.consumed, ElementsAre(1, 2, 3));
  auto lines = log.messages("sync.job_runner");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Sync job cycle started: job_id=job-a");
  EXPECT_EQ(lines.back(), "Sync job cycle finished: job_id=job-a");
  // The finish line may come only after the consumer has stopped, so the two are checked as
  // neighbours.
  EXPECT_EQ(lines[lines.size() - 2], "Sync job consumer stopped: job_id=job-a");
  // Only the start of the line is matched, because the queue size at its end depends on how far
  // the consumer has got when a batch is put.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "Queued Quvela log batch: job_id=job-a endpoint_type=audit "
                                "records=1 queue_size=");
                          }),
            3);
}

TEST(SyncJobCycleTest, EmptyCycleQueuesOnlyTheEndMarker) {
  LogCapture log;  // INFO: the DEBUG queue lines stay out
  auto job = make_job("job-a");
  ScriptedProducer producer({{{}, nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;

  EXPECT_EQ(run_to_end(run_sync_job_cycle(job, producer, consumer, statistics)), nullptr);

  EXPECT_THAT(consumer.consumed, IsEmpty());
  EXPECT_THAT(
      log.messages("sync.job_runner"),
      ElementsAre("Sync job cycle started: job_id=job-a", "Sync job cycle finished: job_id=job-a"));
}

TEST(SyncJobCycleTest, RefusesABoundBelowOneBeforeStartingAnything) {
  LogCapture log;
  auto job = make_job("job-a");
  // The script holds a batch, so an untouched producer shows that the bound was refused first, not
  // that there was nothing to read.
  ScriptedProducer producer({{batches("job-a", 1), nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;

  auto error =
      run_to_end(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 0}));

  // Rethrowing a null exception_ptr is undefined, so the test has to stop here if no error came
  // back.
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), std::invalid_argument);
  EXPECT_EQ(what_of(error), "Sync job queue_max_size must be greater than or equal to 1.");
  EXPECT_EQ(producer.cycle_count(), 0u);
  EXPECT_THAT(log.messages("sync.job_runner"), IsEmpty());
}

// While delivery is stuck on the first batch, the producer gets exactly
// `bound` batches into the queue plus the one it is trying to put.
TEST(SyncJobCycleTest, QueueBoundHoldsTheProducerBack) {
  for (std::size_t bound : {1u, 3u}) {
    SCOPED_TRACE(bound);
    asio::io_context io;
    auto job = make_job("job-a");
    ScriptedProducer producer({{batches("job-a", 10), nullptr}});
    RecordingConsumer consumer;
    JobStatistics statistics;
    Gate gate(io.get_executor());
    consumer.gate = &gate;
    // Calls are counted from 0, so the first delivery is the one that waits at the gate.
    consumer.wait_on_call = 0;
    TaskRunner runner(io);
    runner.start(
        run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = bound}));

    settle(io);
    // One batch is in delivery, `bound` are queued and one is in the producer's hand: 3 for a
    // bound of 1, 5 for a bound of 3. Both are below the 10 scripted, so it is the queue that
    // stops the producer, not the end of the script.
    EXPECT_EQ(producer.yielded(), bound + 2);
    EXPECT_FALSE(runner.done());

    gate.open();
    io.restart();
    io.run();
    EXPECT_TRUE(runner.done());
    EXPECT_EQ(runner.error(), nullptr);
    EXPECT_THAT(consumer.consumed, ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
}

// While batch k is delivered (and its cursor saved), batch k + 1 is already
// prepared; it is taken for delivery only once batch k is done.
TEST(SyncJobCycleTest, NextBatchIsPreparedWhileTheCurrentOneIsDelivered) {
  asio::io_context io;
  auto job = make_job("job-a");
  ScriptedProducer producer({{batches("job-a", 4), nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;
  Gate gate(io.get_executor());
  consumer.gate = &gate;
  consumer.wait_on_call = 0;
  TaskRunner runner(io);
  runner.start(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 2}));

  settle(io);
  // With batch 1 held at the gate there is no "done 1", and preparing goes only one batch ahead:
  // "prepare 3" is absent too.
  EXPECT_THAT(consumer.events, ElementsAre("take 1", "prepare 2"));

  gate.open();
  io.restart();
  io.run();
  ASSERT_TRUE(runner.done());
  EXPECT_EQ(runner.error(), nullptr);
  EXPECT_THAT(consumer.consumed, ElementsAre(1, 2, 3, 4));
  // Position of an event in the record; a missing one gives the list's size. A missing "done" or
  // "prepare" then fails the comparisons below, while a missing "take" would pass them and is left
  // to the count at the end.
  const auto at = [&](const std::string& event) {
    return std::find(consumer.events.begin(), consumer.events.end(), event) -
           consumer.events.begin();
  };
  for (int k = 1; k < 4; ++k) {
    SCOPED_TRACE(k);
    const std::string next = std::to_string(k + 1);
    EXPECT_LT(at("done " + std::to_string(k)), at("take " + next));
    EXPECT_LT(at("prepare " + next), at("take " + next));
  }
  EXPECT_EQ(consumer.events.size(), 3u * 4 - 1);  // batch 1 is not prepared: nothing came before it
}

// Room for a page is taken before the page is fetched: while the budget is
// taken by the batch in delivery, the producer waits without a page in hand.
// Once the batch is delivered its share comes back, and the rest follows.
TEST(SyncJobCycleTest, AProducerWaitingForTheBudgetFetchesNoPage) {
  asio::io_context io;
  auto job = make_job("job-a");
  std::vector<LogBatch> pages;
  for (int i = 1; i <= 3; ++i)
    pages.push_back(LogBatch::from_shared_records("job-a", config::QuvelaEndpointTypeConfig::AUDIT,
                                                  make_body_page(i, 1, 1000).shared_records(),
                                                  std::nullopt));
  ScriptedProducer producer({{pages, nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;
  Gate gate(io.get_executor());
  consumer.gate = &gate;
  consumer.wait_on_call = 0;
  PageBodyBudget budget(1000);  // less than one page's share
  TaskRunner runner(io);
  // The queue has room for 10 batches and only three are scripted, so the budget alone can hold
  // the producer back.
  runner.start(run_sync_job_cycle(job, producer, consumer, statistics,
                                  {.queue_max_size = 10, .budget = &budget}));

  settle(io);
  EXPECT_EQ(producer.yielded(), 1u);
  // The text (its room), its index and the room its lines are formatted into.
  EXPECT_EQ(budget.held_bytes(),
            pages[0].records_text_bytes() +
                siem::lines_room(pages[0].page_text_bytes(), pages[0].records_count()));
  // A single page holds more than the whole budget of 1000 and is still let in when nothing else
  // is held; otherwise such a page could never be delivered and the cycle would stall.
  EXPECT_GT(budget.held_bytes(), 2000u);
  // The one waiter is the producer, asking for room for page 2.
  EXPECT_EQ(budget.waiting(), 1u);

  gate.open();
  io.restart();
  io.run();
  ASSERT_TRUE(runner.done());
  EXPECT_EQ(runner.error(), nullptr) << what_of(runner.error());
  EXPECT_THAT(consumer.consumed, ElementsAre(1, 2, 3));
  EXPECT_EQ(budget.held_bytes(), 0u);
}

TEST(SyncJobCycleTest, ConsumerFailureCancelsTheWaitingProducerAndPassesOn) {
  LogCapture log;
  asio::io_context io;
  auto job = make_job("job-a");
  ScriptedProducer producer({{batches("job-a", 5), nullptr}});
  // Stays closed for the whole test, so only a cancellation can end the producer's wait.
  Gate never(io.get_executor());
  producer.gate = &never;
  producer.wait_before = 3;  // the producer waits on the API for the 4th page
  RecordingConsumer consumer;
  JobStatistics statistics;
  Gate delivery(io.get_executor());
  consumer.gate = &delivery;
  consumer.wait_on_call = 0;
  // Call 1 is the second delivery; the first has to succeed so that the failure comes with another
  // batch still queued.
  consumer.fail_on_call = 1;
  consumer.failure = delivery_error();
  TaskRunner runner(io);
  runner.start(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 100}));
  settle(io);
  // Batch 1 is in delivery and batches 2 and 3 are queued. The gate may open only from this state,
  // or the failure would meet a different queue.
  ASSERT_EQ(producer.yielded(), 3u);

  delivery.open();
  io.restart();
  io.run();

  ASSERT_TRUE(runner.done());
  // The same exception object comes out, not the abort seen by the cancelled producer.
  EXPECT_EQ(runner.error(), consumer.failure);
  EXPECT_TRUE(producer.saw_cancellation());
  EXPECT_THAT(consumer.consumed, ElementsAre(1));  // the queued third batch is dropped
  // The cycle writes neither a finish nor a failure line here; the continuous run adds the failure
  // line, with its retry time.
  EXPECT_THAT(log.messages("sync.job_runner"), ElementsAre("Sync job cycle started: job_id=job-a"));
}

TEST(SyncJobCycleTest, ProducerFailureCancelsTheConsumerMidDelivery) {
  asio::io_context io;
  auto job = make_job("job-a");
  auto failure = api_error();
  ScriptedProducer producer({{batches("job-a", 2), failure}});
  RecordingConsumer consumer;
  JobStatistics statistics;
  Gate never(io.get_executor());
  consumer.gate = &never;
  consumer.wait_on_call = 0;
  TaskRunner runner(io);
  runner.start(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 100}));

  // No gate is opened, so the runner can be done afterwards only if the producer's error breaks
  // off the delivery that waits there.
  io.run();

  ASSERT_TRUE(runner.done());
  EXPECT_EQ(runner.error(), failure);
  EXPECT_TRUE(consumer.saw_cancellation());
  EXPECT_THAT(consumer.consumed, IsEmpty());
}

TEST(SyncJobCycleTest, CancellationStopsBothTasksAndPassesOnAsOperationAborted) {
  asio::io_context io;
  auto job = make_job("job-a");
  ScriptedProducer producer({{batches("job-a", 5), nullptr}});
  Gate producer_gate(io.get_executor());
  producer.gate = &producer_gate;
  producer.wait_before = 2;
  RecordingConsumer consumer;
  JobStatistics statistics;
  Gate consumer_gate(io.get_executor());
  consumer.gate = &consumer_gate;
  consumer.wait_on_call = 0;
  TaskRunner runner(io);
  runner.start(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 100}));
  // Brings both sides to their gates, the producer before its third page and the consumer in its
  // first delivery, so the cancellation meets both while they wait.
  settle(io);

  runner.cancel();
  io.restart();
  io.run();

  ASSERT_TRUE(runner.done());
  EXPECT_TRUE(is_operation_aborted(runner.error()));
  EXPECT_TRUE(producer.saw_cancellation());
  EXPECT_TRUE(consumer.saw_cancellation());
}

TEST(SyncJobOnceTest, ThrowsTheCycleFailure) {
  auto job = make_job("job-a");
  auto failure = api_error();
  ScriptedProducer producer({{{}, failure}});
  RecordingConsumer consumer;
  JobStatistics statistics;
  // A one-off run hands the failure to its caller as the same exception object and starts no
  // second cycle, unlike the continuous run.
  EXPECT_EQ(run_to_end(run_sync_job_once(job, producer, consumer, statistics)), failure);
  EXPECT_EQ(producer.cycle_count(), 1u);
}

// The production pause on simulated time: each cycle, good or failed, is
// followed by the job's interval, so the third cycle starts two intervals
// after the first (and the test takes milliseconds).
TEST(SyncJobContinuousTest, PausesAfterGoodAndFailedCyclesAndLogsTheFailure) {
  LogCapture log;
  asio::io_context io;
  SimulatedTime time(std::chrono::system_clock::time_point(std::chrono::hours(480'000)));
  const auto start = time.steady_now();
  auto job = make_job("job-a");
  // One good cycle, one that fails before any page, one good again.
  ScriptedProducer producer(
      {{batches("job-a", 1), nullptr}, {{}, api_error()}, {batches("job-a", 1), nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;
  TaskRunner runner(io);
  runner.start(run_sync_job_continuously(job, producer, consumer, statistics,
                                         {.queue_max_size = 100, .time = &time}));

  // The job loops until it is cancelled, so the simulation needs its own stop: the moment the
  // third pause begins.
  ASSERT_TRUE(run_simulated(io, time, [&] { return time.sleeps().size() == 3; }));
  EXPECT_EQ(producer.cycle_count(), 3u);
  EXPECT_THAT(time.sleeps(), ElementsAre(std::chrono::seconds(60), std::chrono::seconds(60),
                                         std::chrono::seconds(60)));
  // Two pauses of 60 seconds have passed and the third has only begun, which makes 120 and not
  // 180.
  EXPECT_EQ(time.steady_now() - start, std::chrono::seconds(120));
  EXPECT_EQ(time.sleeping(), 1u);
  EXPECT_FALSE(runner.done());

  // Ends the third pause. The log expected below has nothing after the third finish line, so a
  // cancellation is not reported as a failed cycle.
  runner.cancel();
  io.restart();
  io.run();
  ASSERT_TRUE(runner.done());
  EXPECT_TRUE(is_operation_aborted(runner.error()));
  EXPECT_THAT(
      log.messages("sync.job_runner"),
      ElementsAre("Sync job cycle started: job_id=job-a", "Sync job cycle finished: job_id=job-a",
                  "Sync job cycle started: job_id=job-a",
                  "Sync job cycle failed: job_id=job-a error_type=QuvelaApiConnectionError "
                  "error=QuvelaApiConnectionError('Quvela Admin API connection failed.') "
                  "retry_after_seconds=60",
                  "Sync job cycle started: job_id=job-a", "Sync job cycle finished: job_id=job-a"));
}

TEST(SyncJobContinuousTest, InvalidBoundFailsEveryCycle) {
  LogCapture log;
  asio::io_context io;
  auto job = make_job("job-a");
  ScriptedProducer producer({{batches("job-a", 1), nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;
  SimulatedTime time(std::chrono::system_clock::time_point(std::chrono::hours(480'000)));
  TaskRunner runner(io);
  runner.start(run_sync_job_continuously(job, producer, consumer, statistics,
                                         {.queue_max_size = 0, .time = &time}));
  ASSERT_TRUE(run_simulated(io, time, [&] { return time.sleeps().size() == 2; }));
  runner.cancel();
  io.restart();
  io.run();

  // The std::invalid_argument thrown by the cycle appears in the log under the name
  // InvalidArgumentError.
  const std::string failed =
      "Sync job cycle failed: job_id=job-a error_type=InvalidArgumentError "
      "error=InvalidArgumentError('Sync job queue_max_size must be greater than or equal to 1.') "
      "retry_after_seconds=60";
  // Neither failure has a start line before it, since the bound is checked before the cycle logs
  // or reads. A bad bound does not end the job: it fails again after the pause.
  EXPECT_THAT(log.messages("sync.job_runner"), ElementsAre(failed, failed));
  EXPECT_EQ(producer.cycle_count(), 0u);
}

TEST(SyncJobContinuousTest, CancellationDuringThePauseEndsAtOnceWithoutALogLine) {
  LogCapture log;
  asio::io_context io;
  auto job = make_job("job-a");
  ScriptedProducer producer({{{}, nullptr}});
  RecordingConsumer consumer;
  JobStatistics statistics;
  TaskRunner runner(io);
  // The real timer: the job waits its 60 seconds until cancelled.
  runner.start(run_sync_job_continuously(job, producer, consumer, statistics));
  // Runs the empty cycle to its end and leaves the job waiting on its timer.
  settle(io);
  // Taken before the cancellation, so that a line written because of it would show as a
  // difference.
  auto before = log.messages("sync.job_runner");

  runner.cancel();
  io.restart();
  // Returns at once only because the cancellation ends the timer; otherwise it would block for the
  // rest of the pause.
  io.run();

  ASSERT_TRUE(runner.done());
  EXPECT_TRUE(is_operation_aborted(runner.error()));
  EXPECT_EQ(log.messages("sync.job_runner"), before);
  EXPECT_EQ(producer.cycle_count(), 1u);
}

}  // namespace
}  // namespace qls::sync
