// Runs one sync job: a cycle moves every batch its producer yields to its
// consumer through a bounded queue, the two running as concurrent tasks; a
// continuous job repeats cycles, pausing `interval` seconds after each.
// Logs to "quvelalogsync.sync.job_runner".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "config/model/config.hpp"
#include "sync/job_statistics.hpp"
#include "sync/page_body_budget.hpp"
#include "sync/pipeline_interfaces.hpp"
#include "sync/sync_mode.hpp"

namespace qls::sync {

// Waits between two continuous cycles. An empty function means a timer on the
// awaiting coroutine's executor.
using PauseFunction = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

// One cycle: checks the bound, runs the producer and consumer tasks and waits
// for both. When either fails, or the cycle is cancelled, both are cancelled
// and awaited, then the first failure (or the cancellation, as
// boost::system::system_error with operation_aborted) passes on. Throws
// std::invalid_argument "Sync job queue_max_size must be greater than or equal
// to 1." before starting anything when the bound is below 1.
// A cycle that ends, well or failed (not cancelled), logs its summary line
// (format_cycle_summary) to "quvelalogsync.sync.cycle_summary" after the
// lines above; the counts also go to `statistics` when given.
// With a `budget`, a batch's page body is held in it from before the batch is
// queued until the consumer is done with it: the producer waits for room
// there as it waits on a full queue.
boost::asio::awaitable<void> run_sync_job_cycle(
    const config::SyncJobsConfig& job, LogBatchProducer& producer, LogBatchConsumer& consumer,
    std::size_t queue_max_size = DEFAULT_LOG_BATCH_QUEUE_MAX_SIZE,
    JobStatistics* statistics = nullptr, PageBodyBudget* budget = nullptr);

// Exactly one cycle; throws whatever ended it.
boost::asio::awaitable<void> run_sync_job_once(
    const config::SyncJobsConfig& job, LogBatchProducer& producer, LogBatchConsumer& consumer,
    std::size_t queue_max_size = DEFAULT_LOG_BATCH_QUEUE_MAX_SIZE,
    JobStatistics* statistics = nullptr, PageBodyBudget* budget = nullptr);

// Cycles until cancelled: a failed cycle is logged ("Sync job cycle failed")
// and, like a good one, followed by a pause of the job's interval. Never
// returns normally; only the cancellation passes out.
boost::asio::awaitable<void> run_sync_job_continuously(
    const config::SyncJobsConfig& job, LogBatchProducer& producer, LogBatchConsumer& consumer,
    std::size_t queue_max_size = DEFAULT_LOG_BATCH_QUEUE_MAX_SIZE, PauseFunction pause = {},
    JobStatistics* statistics = nullptr, PageBodyBudget* budget = nullptr);

// run_sync_job_once for ONCE, run_sync_job_continuously for CONTINUOUS.
boost::asio::awaitable<void> run_sync_job(
    const config::SyncJobsConfig& job, LogBatchProducer& producer, LogBatchConsumer& consumer,
    SyncMode sync_mode, std::size_t queue_max_size = DEFAULT_LOG_BATCH_QUEUE_MAX_SIZE,
    PauseFunction pause = {}, JobStatistics* statistics = nullptr,
    PageBodyBudget* budget = nullptr);

// Throws std::invalid_argument when the bound is below 1.
void _validate_queue_max_size(std::size_t queue_max_size);

}  // namespace qls::sync
