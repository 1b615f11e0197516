#include "sync/job_runner.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <variant>

#include "exceptions/exceptions.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/format/event_timestamp.hpp"
#include "utils/cancellation.hpp"
#include "utils/capture.hpp"
#include "utils/logger.hpp"
#include "utils/time_source.hpp"

namespace qls::sync {

namespace {

namespace asio = boost::asio;

const utils::Logger& runner_logger() {
  static const utils::Logger instance = utils::get_logger("sync.job_runner");
  return instance;
}

// The cycle summaries have a logger of their own, so that they can be picked
// out (or silenced by a log filter) without the runner's other lines.
const utils::Logger& summary_logger() {
  static const utils::Logger instance = utils::get_logger("sync.cycle_summary");
  return instance;
}

// The end marker: queued once, behind the producer's last batch.
struct QueueStop {};
// A batch with the hold on its page body's share of the memory budget, which
// ends when the consumer is done with the batch (or the queue is dropped).
struct QueuedBatch {
  LogBatch batch;
  PageBodyBudget::Lease lease;
};
using QueueItem = std::variant<QueueStop, QueuedBatch>;
using BatchQueue = asio::experimental::channel<void(boost::system::error_code, QueueItem)>;

// Items put minus items taken, for the DEBUG queue line only.
struct QueueCount {
  std::size_t value = 0;
};

// A cancelled channel wait reports channel_cancelled; callers expect the
// usual operation_aborted.
bool is_channel_cancel(const boost::system::system_error& error) {
  return error.code() == asio::experimental::error::channel_cancelled ||
         error.code() == asio::experimental::error::channel_closed;
}

asio::awaitable<void> put(BatchQueue& queue, QueueItem item) {
  bool cancelled = false;
  try {
    co_await queue.async_send(boost::system::error_code{}, std::move(item), asio::use_awaitable);
  } catch (const boost::system::system_error& error) {
    if (!is_channel_cancel(error)) throw;
    cancelled = true;
  }
  if (cancelled) utils::throw_cancelled();
}

asio::awaitable<QueueItem> take(BatchQueue& queue) {
  std::optional<QueueItem> item;
  try {
    item.emplace(co_await queue.async_receive(asio::use_awaitable));
  } catch (const boost::system::system_error& error) {
    if (!is_channel_cancel(error)) throw;
  }
  if (!item) utils::throw_cancelled();
  co_return std::move(*item);
}

// The next item; nothing when a stop request (with `stop`) comes first.
asio::awaitable<std::optional<QueueItem>> take_unless_stopped(BatchQueue& queue,
                                                              SafePointStop* stop) {
  if (!stop) {
    QueueItem item = co_await take(queue);
    co_return std::optional<QueueItem>(std::move(item));
  }
  if (stop->requested()) co_return std::nullopt;
  using namespace asio::experimental::awaitable_operators;
  // The operator flattens the item's own alternatives into its result.
  auto taken = co_await (take(queue) || stop->wait());
  if (std::holds_alternative<std::monostate>(taken)) co_return std::nullopt;
  if (auto* queued = std::get_if<QueuedBatch>(&taken))
    co_return std::optional<QueueItem>(std::move(*queued));
  co_return std::optional<QueueItem>(QueueStop{});
}

bool is_hold_lost(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::JobHoldLostError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// What a record of a page is guessed to take until its batch is delivered
// (its text, its index and its formatted line), before any page was read:
// records of about 700 bytes of text.
constexpr std::size_t RECORD_BYTES_GUESS = 2048;

// A batch's share of the budget: the records' text and index, and the room
// its lines are formatted into, once for each of the job's targets.
std::size_t budget_bytes(const LogBatch& batch, const config::SyncJobsConfig& job) {
  return batch.records_text_bytes() +
         (1 + job.more_targets.size()) *
             siem::lines_room(batch.page_text_bytes(), batch.records_count());
}

// Leaves the stream's deferred failure in `deferred_failure`, for the cycle to
// raise once the consumer has taken every batch.
asio::awaitable<void> _produce_log_batches(const config::SyncJobsConfig& job,
                                           LogBatchProducer& producer, BatchQueue& queue,
                                           QueueCount& count, JobStatistics& statistics,
                                           PageBodyBudget* budget,
                                           std::exception_ptr& deferred_failure) {
  auto stream = producer.iter_log_batches(job);
  // Room for a page is taken before it is fetched, so that a producer waiting
  // for the budget holds no page, and set to the batch's share once the page
  // is read; the consumer then needs no more for formatting it, ahead or not.
  // A page larger than the room taken counts in full all the same, so the
  // room asked is the largest share of the cycle so far, and never less than
  // RECORD_BYTES_GUESS per record asked.
  std::size_t expected_bytes = static_cast<std::size_t>(job.per_page) * RECORD_BYTES_GUESS;
  for (;;) {
    PageBodyBudget::Lease lease;
    if (budget) lease = co_await budget->acquire(expected_bytes);
    std::optional<LogBatch> batch = co_await stream->next();
    if (!batch) break;
    const std::string endpoint(config::to_text(batch->endpoint_type()));
    const std::size_t records = batch->records_count();
    const std::size_t share = budget_bytes(*batch, job);
    expected_bytes = std::max(expected_bytes, share);
    lease.resize(share);
    ++count.value;
    statistics.set_queue_depth(count.value);
    QueueItem item(QueuedBatch{std::move(*batch), std::move(lease)});
    co_await put(queue, std::move(item));
    runner_logger().debug(
        "Queued Quvela log batch: job_id={} endpoint_type={} records={} queue_size={}", job.id,
        endpoint, records, count.value);
  }
  deferred_failure = stream->deferred_failure();
  ++count.value;
  co_await put(queue, QueueStop{});
}

// The newest `createdAt` of a batch: pages come in createdAt order, so the
// last record's.
std::optional<siem::EventTime> newest_created_at(const LogBatch& batch) {
  const auto last = batch.last_record();
  if (!last) return std::nullopt;
  return siem::extract_event_timestamp(*last);
}

// The oldest `createdAt` of a batch, read only while the cycle has none for
// the batch's endpoint type yet (its first page, as a rule).
std::optional<siem::EventTime> oldest_created_at_if_first(const LogBatch& batch,
                                                          const JobStatistics& statistics) {
  const auto& cycle = statistics.cycle_deliveries();
  const auto known = cycle.find(batch.endpoint_type());
  if (known != cycle.end() && known->second.oldest_created_at) return std::nullopt;
  const auto first = batch.first_record();
  if (!first) return std::nullopt;
  return siem::extract_event_timestamp(*first);
}

// Delivers one batch and counts it. The batch is this frame's own, so that
// its records and its hold on the budget end together as soon as it is
// delivered, not when the batch after it has come.
asio::awaitable<void> _consume_one(LogBatchConsumer& consumer, QueuedBatch queued,
                                   JobStatistics& statistics, bool saves_checkpoints,
                                   const utils::TimeSource& time) {
  const LogBatch& batch = queued.batch;
  const std::uint64_t bytes_before = consumer.sent_bytes();
  const std::exception_ptr failure = co_await utils::capture(consumer.consume_log_batch(batch));
  if (failure) {
    if (!utils::is_cancelled(co_await asio::this_coro::cancellation_state) &&
        !is_hold_lost(failure))
      statistics.batch_failed(exceptions::error_type_name(failure));
    std::rethrow_exception(failure);
  }
  statistics.batch_delivered(batch.endpoint_type(), batch.records_count(),
                             consumer.sent_bytes() - bytes_before, newest_created_at(batch),
                             oldest_created_at_if_first(batch, statistics));
  // A delivered batch with a cursor had it saved.
  if (saves_checkpoints && batch.checkpoint_cursor())
    statistics.checkpoint_saved(time.system_now());
}

// Takes the next item off the queue and has the consumer prepare it, so that
// it is formatted while the batch before it is delivered. It still counts
// against the queue's bound until it is taken for delivery. A stop request
// leaves `ahead` empty.
asio::awaitable<void> _take_ahead(BatchQueue& queue, LogBatchConsumer& consumer,
                                  SafePointStop* stop, std::optional<QueueItem>& ahead) {
  std::optional<QueueItem> item = co_await take_unless_stopped(queue, stop);
  if (!item) co_return;
  if (auto* queued = std::get_if<QueuedBatch>(&*item))
    co_await consumer.prepare_log_batch(queued->batch);
  ahead = std::move(item);
}

// Batch k is taken for delivery only once batch k - 1 was delivered and its
// cursor saved; meanwhile batch k is taken off the queue and prepared. With
// `stop`, a request ends the loop between two deliveries (returning false);
// a batch taken ahead then goes undelivered and unsaved. Before each delivery
// the hold, when given, is asked whether it is still valid.
asio::awaitable<bool> _consume_log_batches(const config::SyncJobsConfig& job,
                                           LogBatchConsumer& consumer, BatchQueue& queue,
                                           QueueCount& count, JobStatistics& statistics,
                                           SafePointStop* stop, const checkpoint::JobHold* hold,
                                           const utils::TimeSource& time) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<QueueItem> ahead;
  for (;;) {
    if (stop && stop->requested()) co_return false;
    // (GCC 12 mishandles a co_await inside a conditional expression: plain
    // statements here.)
    if (!ahead) {
      ahead = co_await take_unless_stopped(queue, stop);
      if (!ahead) co_return false;
    }
    QueueItem item = std::move(*ahead);
    ahead.reset();
    if (count.value > 0) --count.value;
    statistics.set_queue_depth(count.value);
    if (std::holds_alternative<QueueStop>(item)) {
      runner_logger().debug("Sync job consumer stopped: job_id={}", job.id);
      co_return true;
    }
    if (hold && !hold->is_valid())
      throw exceptions::JobHoldLostError(
          fmt::format("Sync job hold is no longer valid: job_id={}.", job.id));
    auto [order, consume_error, ahead_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           _consume_one(consumer, std::get<QueuedBatch>(std::move(item)),
                                        statistics, job.checkpoint_enabled, time),
                           asio::deferred),
            asio::co_spawn(executor, _take_ahead(queue, consumer, stop, ahead), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    if (consume_error) std::rethrow_exception(consume_error);
    if (ahead_error) std::rethrow_exception(ahead_error);
  }
}

// The cycle's group ends at the first failure, and when the consumer stops at
// a safe point (its result false): either way the other task is cancelled.
struct EndAtFailureOrSafePoint {
  asio::cancellation_type_t operator()(const std::exception_ptr& error) const noexcept {
    return error ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                       bool consumed_everything) const noexcept {
    return error || !consumed_everything ? asio::cancellation_type::all
                                         : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<void> pause_unless_stopped(utils::TimeSource& time, std::chrono::seconds duration,
                                           SafePointStop* stop) {
  if (!stop) {
    co_await time.sleep(duration);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  const auto ended = co_await (time.sleep(duration) || stop->wait());
  (void)ended;
}

void validate_queue_max_size(std::size_t queue_max_size) {
  if (queue_max_size < 1)
    throw std::invalid_argument("Sync job queue_max_size must be greater than or equal to 1.");
}

asio::awaitable<JobRunEnd> run_sync_job_cycle(const config::SyncJobsConfig& job,
                                              LogBatchProducer& producer,
                                              LogBatchConsumer& consumer, JobStatistics& stats,
                                              JobRunOptions options) {
  validate_queue_max_size(options.queue_max_size);
  utils::TimeSource& time = options.time ? *options.time : utils::real_time();
  auto executor = co_await asio::this_coro::executor;
  // The consumer holds one batch beyond the queue's buffer, the one it
  // prepares while the one before it is delivered: the bound counts it.
  BatchQueue queue(executor, options.queue_max_size - 1);
  QueueCount count;
  std::exception_ptr deferred_failure;
  stats.cycle_started(time.steady_now());
  stats.set_queue_depth(0);
  // However the cycle ends, a thrown failure and a cancellation included.
  struct CycleEnd {
    JobStatistics& stats;
    const utils::TimeSource& time;
    ~CycleEnd() { stats.cycle_ended(time.steady_now()); }
  } cycle_end{stats, time};

  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor,
                     _produce_log_batches(job, producer, queue, count, stats, options.budget,
                                          deferred_failure),
                     asio::deferred),
      asio::co_spawn(executor,
                     _consume_log_batches(job, consumer, queue, count, stats, options.stop,
                                          options.hold, time),
                     asio::deferred));
  runner_logger().info("Sync job cycle started: job_id={}", job.id);
  // The group cancels the other task at the first failure or safe point and
  // completes only once both tasks have ended; a cancellation of this cycle
  // reaches both tasks the same way.
  auto [order, producer_error, consumer_error, consumed_everything] =
      co_await group.async_wait(EndAtFailureOrSafePoint(), asio::use_awaitable);
  stats.set_queue_depth(0);

  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
  const std::array<std::exception_ptr, 2> errors{producer_error, consumer_error};
  std::exception_ptr failure;
  for (std::size_t index : order) {
    // The consumer that stopped at a safe point ended first; the producer's
    // cancellation then follows from it.
    if (index == 1 && !consumer_error && !consumed_everything) co_return JobRunEnd::AT_SAFE_POINT;
    if (errors[index]) {
      failure = errors[index];
      break;
    }
  }
  if (failure && is_hold_lost(failure)) std::rethrow_exception(failure);
  if (!failure) failure = deferred_failure;
  if (failure) {
    stats.cycle_failed(exceptions::error_type_name(failure));
    summary_logger().info(
        "{}", format_cycle_summary(job, stats, false, time.steady_now(), time.system_now()));
    std::rethrow_exception(failure);
  }
  runner_logger().info("Sync job cycle finished: job_id={}", job.id);
  stats.cycle_succeeded(time.system_now());
  summary_logger().info(
      "{}", format_cycle_summary(job, stats, true, time.steady_now(), time.system_now()));
  co_return JobRunEnd::FINISHED;
}

asio::awaitable<void> run_sync_job_once(const config::SyncJobsConfig& job,
                                        LogBatchProducer& producer, LogBatchConsumer& consumer,
                                        JobStatistics& statistics, JobRunOptions options) {
  options.stop = nullptr;
  (void)co_await run_sync_job_cycle(job, producer, consumer, statistics, std::move(options));
}

asio::awaitable<JobRunEnd> run_sync_job_continuously(const config::SyncJobsConfig& job,
                                                     LogBatchProducer& producer,
                                                     LogBatchConsumer& consumer,
                                                     JobStatistics& statistics,
                                                     JobRunOptions options) {
  SafePointStop* const stop = options.stop;
  for (;;) {
    if (stop && stop->requested()) co_return JobRunEnd::AT_SAFE_POINT;
    const utils::Captured<JobRunEnd> cycle =
        co_await utils::capture(run_sync_job_cycle(job, producer, consumer, statistics, options));
    if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
    if (cycle.value == JobRunEnd::AT_SAFE_POINT) co_return JobRunEnd::AT_SAFE_POINT;
    if (cycle.error && is_hold_lost(cycle.error)) {
      runner_logger().error("Sync job stopped, its hold is lost: job_id={} error={}", job.id,
                            exceptions::error_message(cycle.error));
      co_return JobRunEnd::HOLD_LOST;
    }
    if (const std::exception_ptr& failure = cycle.error) {
      runner_logger().log_error(
          utils::LogLevel::ERROR,
          fmt::format("Sync job cycle failed: job_id={} error_type={} error={} "
                      "retry_after_seconds={}",
                      job.id, exceptions::error_type_name(failure), exceptions::error_repr(failure),
                      job.interval),
          failure, runner_logger().is_debug_enabled());
    }
    const std::exception_ptr pause_failure = co_await utils::capture(
        pause_unless_stopped(options.time ? *options.time : utils::real_time(),
                             std::chrono::seconds(job.interval), stop));
    if (pause_failure) {
      // Whatever a cancelled pause reports, the job ends as cancelled.
      if (utils::is_cancelled(co_await asio::this_coro::cancellation_state))
        utils::throw_cancelled();
      std::rethrow_exception(pause_failure);
    }
  }
}

}  // namespace qls::sync
