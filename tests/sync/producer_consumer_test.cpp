/*
 * Runs the log pipeline against scripted pages and checks where reading starts, when progress is
 * saved and how errors end a cycle. The producer turns pages into batches and the consumer sends
 * them to a SIEM sender, and both work on one checkpoint manager: the producer looks up an
 * endpoint's cursor before querying, and the consumer writes it after delivery. The first tests
 * drive one side alone, with coroutines run to their end on an io_context. The last two join both
 * sides under the job runner, one over a real socket with scripted pauses, the other with a fake
 * sender.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "checkpoint/checkpoint_manager.hpp"
#include "checkpoint/file_checkpoint_store.hpp"
#include "exceptions/exceptions.hpp"
#include "support/fake_page_source.hpp"
#include "support/line_receiver.hpp"
#include "support/run_coroutine.hpp"
#include "support/simulated_time.hpp"
#include "support/sync_test_support.hpp"
#include "sync/job_runner.hpp"
#include "sync/log_consumers.hpp"
#include "sync/log_producer.hpp"
#include "utils/offload.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;
using config::QuvelaEndpointTypeConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects every batch of one cycle, with the cursor seen for each endpoint
// when the stream asked for it.
asio::awaitable<void> drain(LogBatchProducer& producer, const config::SyncJobsConfig& job,
                            std::vector<LogBatch>& out) {
  // An empty optional marks the end of the stream. If next() throws, the batches read before it
  // stay in `out`, which the caller owns. The coroutine holds references to all three arguments,
  // so they must outlive it.
  auto stream = producer.iter_log_batches(job);
  while (auto batch = co_await stream->next()) out.push_back(std::move(*batch));
}

utils::NaiveDateTime jan_first() { return utils::NaiveDateTime::from_fields(2025, 1, 1, 0, 0, 0); }

TEST(QuvelaLogProducerTest, QueriesStartFromTheSavedCursorOrTheStartTime) {
  struct Case {
    const char* name;
    std::optional<utils::NaiveDateTime> from_datetime;
    std::optional<std::string> saved_cursor;
    std::optional<std::string> filter;
    api_client::LogFilters expected_filters;
    // Defaulted so that rows without a start time of their own can leave it out.
    EndpointStartTimes start_times = {};
  };
  // Differs from jan_first(), so the filters of the recorded query tell which of the two start
  // times was used.
  const auto window = utils::NaiveDateTime::from_fields(2025, 6, 1, 12, 0, 0);
  // The first of the expected filters is the start time. With the cursor "saved" and a start of 1
  // January it is expected to be absent, because the cursor already fixes the position, while the
  // filter "user:x" still goes through. Without a cursor the start time appears, taken from the
  // endpoint's own entry if there is one, else from the job.
  const Case cases[] = {
      {"cursor wins over start time",
       jan_first(),
       "saved",
       "user:x",
       {std::nullopt, std::nullopt, "user:x"}},
      {"start time without cursor",
       jan_first(),
       std::nullopt,
       std::nullopt,
       {jan_first(), std::nullopt, std::nullopt}},
      {"neither", std::nullopt, std::nullopt, std::nullopt, {}},
      {"the endpoint's own start time replaces from_datetime",
       jan_first(),
       std::nullopt,
       std::nullopt,
       {window, std::nullopt, std::nullopt},
       {{AUDIT, window}}},
      {"a cursor wins over the endpoint's start time too",
       jan_first(),
       "saved",
       std::nullopt,
       {},
       {{AUDIT, window}}},
      {"another endpoint's start time changes nothing",
       jan_first(),
       std::nullopt,
       std::nullopt,
       {jan_first(), std::nullopt, std::nullopt},
       {{PHONE, window}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = make_job("job-a", {{AUDIT, c.filter}}, c.from_datetime);
    auto manager = std::make_shared<checkpoint::InMemoryCheckpointManager>();
    if (c.saved_cursor) manager->set_endpoint_cursor(AUDIT, *c.saved_cursor);
    // No pages are scripted: the first request finds nothing and ends the stream, yet the query
    // has been recorded by then, which is all this test needs.
    FakePageSource source;
    QuvelaLogProducer producer(source, manager, c.start_times);
    std::vector<LogBatch> out;
    ASSERT_EQ(run_to_end(drain(producer, job, out)), nullptr);
    // Stops the test on a mismatch, since the checks below index the first query.
    ASSERT_EQ(source.queries.size(), 1u);
    EXPECT_EQ(source.queries[0].cursor(), c.saved_cursor);
    EXPECT_EQ(source.queries[0].filters(), c.expected_filters);
    EXPECT_EQ(source.queries[0].per_page(), 100);
  }
}

TEST(QuvelaLogProducerTest, BatchesFollowEndpointAndPageOrderSkippingEmptyPages) {
  LogCapture log;
  auto job = make_job("job-a", {{AUDIT, std::nullopt}, {PHONE, std::nullopt}});
  FakePageSource source;
  // Each page is found under the next cursor of the page before it: none, then "a1", then "a2".
  // The third page has a next cursor but no records, so the fake stops there and audit gives two
  // batches, of 2 and 1 records.
  source.add(AUDIT, std::nullopt, make_page(1, 2, "a1"));
  source.add(AUDIT, "a1", make_page(3, 1, "a2"));
  source.add(AUDIT, "a2", make_page(0, 0, "a3"));  // empty: nothing, stop
  // Registered under "phone-saved" alone. A phone query without that cursor would find no page,
  // and two batches would come out instead of three.
  source.add(PHONE, "phone-saved", make_page(10, 1));
  // The phone cursor is looked up only after every audit batch is out.
  auto manager = std::make_shared<checkpoint::InMemoryCheckpointManager>();
  QuvelaLogProducer producer(source, manager);

  asio::io_context io;
  std::vector<LogBatch> out;
  TaskRunner runner(io);
  // A named closure: the coroutine refers to its captures until it ends.
  auto read_all = [&]() -> asio::awaitable<void> {
    auto stream = producer.iter_log_batches(job);
    while (auto batch = co_await stream->next()) {
      out.push_back(*batch);
      // Saved between the second batch and the next call to next(), while the producer is still on
      // the audit endpoint. A cursor lookup made for all endpoints up front would miss it.
      if (out.size() == 2) manager->set_endpoint_cursor(PHONE, "phone-saved");
    }
  };
  runner.start(read_all());
  io.run();
  ASSERT_EQ(runner.error(), nullptr);

  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].checkpoint_cursor(), "a1");
  EXPECT_EQ(out[0].records_count(), 2u);
  EXPECT_EQ(out[1].checkpoint_cursor(), "a2");
  EXPECT_EQ(out[2].endpoint_type(), PHONE);
  // The cursor of a batch is the next cursor of its page, and the phone page has none.
  EXPECT_EQ(out[2].checkpoint_cursor(), std::nullopt);
  // One query per endpoint, not per page: following the cursors is left to the page iterator.
  ASSERT_EQ(source.queries.size(), 2u);
  EXPECT_EQ(source.queries[1].cursor(), "phone-saved");
  EXPECT_THAT(log.messages("sync.producer"),
              ElementsAre("Produced Quvela log batch: job_id=job-a endpoint_type=audit records=2",
                          "Produced Quvela log batch: job_id=job-a endpoint_type=audit records=1",
                          "Produced Quvela log batch: job_id=job-a endpoint_type=phone records=1"));
}

TEST(QuvelaLogProducerTest, PageSourceErrorEndsTheStream) {
  auto job = make_job("job-a", {{AUDIT, std::nullopt}, {PHONE, std::nullopt}});
  FakePageSource source;
  // Without a next cursor audit ends after this page, and the producer goes on to the failing
  // phone endpoint.
  source.add(AUDIT, std::nullopt, make_page(1, 1));
  auto failure = std::make_exception_ptr(exceptions::QuvelaApiTimeoutError("timed out"));
  source.fail(PHONE, failure);
  QuvelaLogProducer producer(source);  // its own empty in-memory manager
  std::vector<LogBatch> out;
  // Two exception pointers are equal when they refer to the same exception object, so this also
  // checks that the error arrives without being wrapped or replaced.
  EXPECT_EQ(run_to_end(drain(producer, job, out)), failure);
  EXPECT_EQ(out.size(), 1u);
}

// A sender that records the first record of each batch and may fail.
class FakeSender final : public siem::LogBatchSender {
 public:
  asio::awaitable<void> send_log_batch(const LogBatch& batch) override {
    // Thrown before anything is recorded, so `sent` holds delivered batches and no failed ones.
    if (failure) std::rethrow_exception(failure);
    // The batch needs at least one record with an integer "n". A batch with records 10 and 11 is
    // recorded as 10.
    sent.push_back(batch.records().front().find("n")->as_int64().value());
    co_return;
  }
  std::vector<std::int64_t> sent;
  std::exception_ptr failure;
};

struct ConsumerCase {
  const char* name;
  std::optional<std::string> cursor;
  bool sender_fails;
  std::optional<std::string> expected_saved;
  const char* expected_error_type;  // "" for success
  std::vector<std::string> expected_log;
};

TEST(CheckpointingLogConsumerTest, SavesTheCursorOnlyAfterDelivery) {
  // The log lines show how far each case came. A failed delivery logs nothing and saves nothing.
  // With a blank cursor the batch has already been delivered, so the "Consumed" line is there, but
  // the save throws and no "Saved" line follows.
  const ConsumerCase cases[] = {
      {"delivered with cursor",
       "c1",
       false,
       "c1",
       "",
       {"Consumed Quvela log batch: job_id=job-a endpoint_type=audit records=2",
        "Saved Quvela log checkpoint: job_id=job-a endpoint_type=audit"}},
      {"delivered without cursor",
       std::nullopt,
       false,
       std::nullopt,
       "",
       {"Consumed Quvela log batch: job_id=job-a endpoint_type=audit records=2"}},
      {"delivery failed", "c1", true, std::nullopt, "SiemDeliveryError", {}},
      {"blank cursor fails the save",
       "   ",
       false,
       std::nullopt,
       "CheckpointException",
       {"Consumed Quvela log batch: job_id=job-a endpoint_type=audit records=2"}},
  };
  for (const ConsumerCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto sender = std::make_shared<FakeSender>();
    if (c.sender_fails)
      sender->failure = std::make_exception_ptr(exceptions::SiemDeliveryError("down"));
    auto manager = std::make_shared<checkpoint::InMemoryCheckpointManager>();
    CheckpointingLogConsumer consumer(std::make_shared<SiemLogConsumer>(sender), manager);
    LogBatch batch = make_batch("job-a", 1, 2, c.cursor);

    auto error = run_to_end(consumer.consume_log_batch(batch));

    // The type name is asked for only when there is an error; success counts as an empty name.
    EXPECT_EQ(error ? exceptions::error_type_name(error) : "", c.expected_error_type);
    EXPECT_EQ(manager->get_endpoint_cursor(AUDIT), c.expected_saved);
    EXPECT_EQ(log.messages("sync.consumer"), c.expected_log);
  }
}

// An updater whose save blocks a worker thread until released.
class BlockingUpdater final : public checkpoint::CheckpointCursorUpdater {
 public:
  // The executor must belong to a thread other than the test's: the save blocks its thread, and on
  // the test's own thread nobody would be left to release it.
  explicit BlockingUpdater(asio::any_io_executor pool) : pool_(std::move(pool)) {}
  asio::awaitable<void> update_endpoint_cursor(QuvelaEndpointTypeConfig,
                                               std::string cursor) override {
    (void)co_await utils::run_on(pool_, [&] {
      // `cursor` is captured by reference from the coroutine frame, so that frame has to live
      // until the worker returns, even when the caller has stopped waiting.
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      // Waiting gives the mutex up, so the test can call saved() and release() meanwhile. The
      // cursor is stored after this line, which is why saved() stays empty until the release.
      changed_.wait(lock, [this] { return released_; });
      saved_ = cursor;
      return true;
    });
  }
  // Blocks the calling thread, so the save must already have been handed to the pool. A save that
  // started earlier is noticed through the flag.
  void wait_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    // One condition variable serves both directions, so everyone is woken and checks their own
    // flag.
    changed_.notify_all();
  }
  std::optional<std::string> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  asio::any_io_executor pool_;
  // Guards the two flags and the saved cursor, which the pool thread and the test thread both
  // touch.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
  std::optional<std::string> saved_;
};

TEST(CheckpointingLogConsumerTest, CancelledWaitLeavesTheSaveRunningToItsEnd) {
  asio::thread_pool pool(1);
  auto updater = std::make_shared<BlockingUpdater>(pool.get_executor());
  auto consumer = std::make_shared<CheckpointingLogConsumer>(
      std::make_shared<SiemLogConsumer>(std::make_shared<FakeSender>()), updater);
  LogBatch batch = make_batch("job-a", 1, 1, "c9");
  asio::io_context io;
  TaskRunner runner(io);
  runner.start(consumer->consume_log_batch(batch));
  // Carries the consumer through delivery and up to handing the save to the pool, without waiting
  // for it. Were this left out, the save would not start and the next line would block for good.
  io.poll();
  updater->wait_started();

  runner.cancel();
  // Clears a stopped state that poll() may have left; in that state run_one() returns at once and
  // the loop below would spin.
  io.restart();
  // The save goes on as a task of the loop: run until the wait has ended.
  while (!runner.done()) io.run_one();
  EXPECT_TRUE(is_operation_aborted(runner.error()));
  // The worker is still blocked here, so the wait ended without the save having finished.
  EXPECT_EQ(updater->saved(), std::nullopt);

  // The job waits for the abandoned save before it lets its hold go.
  updater->release();
  io.restart();
  TaskRunner waiter(io);
  waiter.start(consumer->wait_for_pending_save());
  io.run();
  ASSERT_TRUE(waiter.done());
  EXPECT_EQ(waiter.error(), nullptr);
  // The save completed although the coroutine that began it had been cancelled.
  EXPECT_EQ(updater->saved(), "c9");
}

// The SIEM receiver is down during the first cycle of a continuous job and up
// again for the second: one failure line, no cursor saved, and the second
// cycle delivers everything from where the job stood.
TEST(ContinuousPipelineTest, ReceiverDownForOneCycleLosesNothing) {
  LogCapture log;
  TempDir checkpoints;
  asio::io_context io;
  // Nothing listens on this port until the first pause, so deliveries of the first cycle fail.
  const unsigned short port = LineReceiver::free_port(io);
  auto job = make_job("job-a", {{AUDIT, std::nullopt}}, std::nullopt, true, port);
  FakePageSource source;
  source.add(AUDIT, std::nullopt, make_page(1, 2, "c1"));
  // No page is scripted for "c2", so a full cycle is two batches: records 1 and 2, then record 3.
  source.add(AUDIT, "c1", make_page(3, 1, "c2"));
  checkpoint::FileCheckpointStore store(checkpoints.path());
  auto hold = test_support::run_until_done(io, store.acquire_hold("job-a", true));
  io.restart();  // the loop ran out of work once the hold was taken
  auto manager = std::make_shared<checkpoint::CheckpointManager>("job-a", "fingerprint",
                                                                 std::nullopt, store, *hold);
  QuvelaLogProducer producer(source, manager);
  CheckpointingLogConsumer consumer(create_siem_consumer(job.target), manager);
  JobStatistics statistics;

  LineReceiver receiver(io);
  std::size_t pauses = 0;
  // Left closed for the whole test, so the second pause ends through the cancellation alone.
  Gate never(io.get_executor());
  test_support::ScriptedSleeps time([&](auto) -> asio::awaitable<void> {
    // The first pause falls between the failed cycle and its retry: the cursor must still be
    // unset, and the receiver comes up in time for the second cycle.
    if (++pauses == 1) {
      EXPECT_EQ(manager->get_endpoint_cursor(AUDIT), std::nullopt);
      receiver.listen(port);
    } else {
      co_await never.wait();
    }
  });
  TaskRunner runner(io);
  runner.start(run_sync_job_continuously(job, producer, consumer, statistics,
                                         {.queue_max_size = 100, .time = &time}));
  // The second pause means that the second cycle is over. The ten-second limit on a step ends the
  // loop instead of hanging the test when nothing happens.
  while (pauses < 2 && io.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  runner.cancel();
  while (!runner.done()) io.run_one();
  // Stopped before the final run(), which returns once the loop has no work left.
  receiver.stop();
  io.run();

  // The exact list also shows that no record arrived twice.
  EXPECT_THAT(receiver.lines(), ElementsAre("{\"n\":1}", "{\"n\":2}", "{\"n\":3}"));
  EXPECT_EQ(manager->get_endpoint_cursor(AUDIT), "c2");
  auto lines = log.messages("sync.job_runner");
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("Sync job cycle failed:"); }),
      1);
  EXPECT_THAT(lines, ::testing::Contains(
                         ::testing::HasSubstr("job_id=job-a error_type=SiemDeliveryError")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::EndsWith("retry_after_seconds=60")));
  EXPECT_EQ(source.queries.back().cursor(), std::nullopt);  // second cycle: from the start
}

// An endpoint whose answer passed the size limit is skipped: the job's other
// endpoints (before and after it) are delivered and their cursors saved, and
// only then does the cycle fail with that error (raised at the producer's
// end instead, it would cancel the consumer with batches still queued).
TEST(QuvelaLogProducerTest, OversizedAnswerSkipsItsEndpointAndFailsTheCycleAfterTheRest) {
  LogCapture log;
  auto job = make_job("job-a", {{AUDIT, std::nullopt},
                                {QuvelaEndpointTypeConfig::ACTIVITY, std::nullopt},
                                {PHONE, std::nullopt}});
  FakePageSource source;
  source.add(AUDIT, std::nullopt, make_page(1, 1, "a1"));
  source.add(PHONE, std::nullopt, make_page(10, 2, "p1"));
  source.add(PHONE, "p1", make_page(12, 1, "p2"));
  const auto failure = std::make_exception_ptr(exceptions::QuvelaApiResponseTooLargeError(
      "Quvela Admin API response body exceeds the limit of 64 MiB for GET x."));
  source.fail(QuvelaEndpointTypeConfig::ACTIVITY, failure);
  auto manager = std::make_shared<checkpoint::InMemoryCheckpointManager>();
  QuvelaLogProducer producer(source, manager);
  auto sender = std::make_shared<FakeSender>();
  CheckpointingLogConsumer consumer(std::make_shared<SiemLogConsumer>(sender), manager);
  JobStatistics statistics;

  // A queue of 100 can hold all three batches at once, so the producer may finish before the
  // consumer has taken any of them.
  EXPECT_EQ(
      run_to_end(run_sync_job_cycle(job, producer, consumer, statistics, {.queue_max_size = 100})),
      failure);

  // First record of each batch: 1 from audit, then 10 and 12 from the two phone pages.
  EXPECT_THAT(sender->sent, ElementsAre(1, 10, 12));
  EXPECT_EQ(manager->get_endpoint_cursor(AUDIT), "a1");
  EXPECT_EQ(manager->get_endpoint_cursor(PHONE), "p2");
  // The skipped endpoint keeps its position: no cursor is stored for it.
  EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::ACTIVITY), std::nullopt);
  EXPECT_THAT(log.messages("sync.producer"),
              ::testing::Contains("Skipping Quvela endpoint after invalid response: job_id=job-a "
                                  "endpoint_type=activity error=Quvela Admin API response body "
                                  "exceeds the limit of 64 MiB for GET x."));
  EXPECT_THAT(log.messages("sync.job_runner"),
              ::testing::Not(::testing::Contains("Sync job cycle finished: job_id=job-a")));
}

}  // namespace
}  // namespace qls::sync
