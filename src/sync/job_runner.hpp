// Runs one sync job: a cycle moves every batch its producer yields to its
// consumer through a bounded queue, the two running as concurrent tasks; a
// continuous job repeats cycles, pausing `interval` seconds after each.
// Logs to "quvelalogsync.sync.job_runner".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"
#include "sync/job_statistics.hpp"
#include "sync/page_body_budget.hpp"
#include "sync/pipeline_interfaces.hpp"
#include "sync/sync_mode.hpp"
#include "utils/time_source.hpp"
#include "utils/wake_flag.hpp"

namespace qls::sync {

// A request that a continuous job end at its next safe point: between two
// batches (the one being sent delivered and its cursor saved; batches queued
// behind it are dropped, their cursors unsaved) or during its pause. Used on
// the loop's thread only.
class SafePointStop {
 public:
  explicit SafePointStop(const boost::asio::any_io_executor& executor) : requested_(executor) {}

  // Idempotent; wakes a wait().
  void request() { requested_.set(); }
  bool requested() const noexcept { return requested_.is_set(); }
  // Returns once request() has been called. Cancellation passes through.
  boost::asio::awaitable<void> wait() { return requested_.wait(); }

 private:
  utils::WakeFlag requested_;
};

// Sleeps `duration` on `time`; with `stop`, a request ends the wait early.
// Cancellation passes through.
boost::asio::awaitable<void> pause_unless_stopped(utils::TimeSource& time,
                                                  std::chrono::seconds duration,
                                                  SafePointStop* stop);

// How a job runs, besides its configuration, its two ends and its counts.
struct JobRunOptions {
  // The queue's bound in batches (>= 1), the batch being prepared included.
  std::size_t queue_max_size = DEFAULT_LOG_BATCH_QUEUE_MAX_SIZE;
  // The clocks of the cycle's counts and summary, and the pause between
  // continuous cycles; null: utils::real_time().
  utils::TimeSource* time = nullptr;
  // A request ends a continuous job at its next safe point; null: none.
  SafePointStop* stop = nullptr;
  // With a budget, a batch's page body is held in it from before the batch is
  // queued until the consumer is done with it: the producer waits for room
  // there as it waits on a full queue.
  PageBodyBudget* budget = nullptr;
  // The job's hold, asked before each batch is sent: once it is no longer
  // valid, the cycle ends with exceptions::JobHoldLostError, that batch
  // unsent. Null: nothing is asked.
  const checkpoint::JobHold* hold = nullptr;
};

// How a cycle or a continuous job ended without failing.
enum class JobRunEnd {
  FINISHED,       // the cycle read and delivered everything
  AT_SAFE_POINT,  // a SafePointStop request met it at a safe point
  HOLD_LOST,      // (continuous jobs) the hold was lost: the job stopped at once
};

// One cycle: checks the bound, runs the producer and consumer tasks and waits
// for both. When either fails, or the cycle is cancelled, both are cancelled
// and awaited, then the first failure (or the cancellation, as
// boost::system::system_error with operation_aborted) passes on. Throws
// std::invalid_argument "Sync job queue_max_size must be greater than or equal
// to 1." before starting anything when the bound is below 1.
// A cycle that ends, well or failed (not cancelled, its hold not lost), logs
// its summary line (format_cycle_summary) to "quvelalogsync.sync.cycle_summary"
// after the lines above; the counts go to `statistics`. A stop request ends the
// cycle at its next safe point (AT_SAFE_POINT, no summary, like a
// cancellation). A lost hold (exceptions::JobHoldLostError, from the hold's
// check or a refused save) passes on without a summary, the batch uncounted.
boost::asio::awaitable<JobRunEnd> run_sync_job_cycle(const config::SyncJobsConfig& job,
                                                     LogBatchProducer& producer,
                                                     LogBatchConsumer& consumer,
                                                     JobStatistics& statistics,
                                                     JobRunOptions options = {});

// Exactly one cycle (options.stop is not used); throws whatever ended it.
boost::asio::awaitable<void> run_sync_job_once(const config::SyncJobsConfig& job,
                                               LogBatchProducer& producer,
                                               LogBatchConsumer& consumer,
                                               JobStatistics& statistics,
                                               JobRunOptions options = {});

// Cycles until cancelled: a failed cycle is logged ("Sync job cycle failed")
// and, like a good one, followed by a pause of the job's interval. Returns
// AT_SAFE_POINT once options.stop was requested and the job reached a safe
// point, HOLD_LOST (logged "Sync job stopped, its hold is lost") when the hold
// was lost; otherwise only the cancellation passes out.
boost::asio::awaitable<JobRunEnd> run_sync_job_continuously(const config::SyncJobsConfig& job,
                                                            LogBatchProducer& producer,
                                                            LogBatchConsumer& consumer,
                                                            JobStatistics& statistics,
                                                            JobRunOptions options = {});

// Throws std::invalid_argument when the bound is below 1.
void validate_queue_max_size(std::size_t queue_max_size);

}  // namespace qls::sync
