// What one job task builds once it holds its job: its cursor manager, the
// check of its start time against the Admin API's lookback, and its producer
// and chain of consumers. This is the application runner's own
// work, split from app_runner.cpp; both files log through app_runner_logger().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "api_client/log_page_source.hpp"
#include "checkpoint/checkpoint_cursor.hpp"
#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"
#include "sync/job_statistics.hpp"
#include "sync/log_consumers.hpp"
#include "sync/log_producer.hpp"
#include "utils/logger.hpp"
#include "utils/time_source.hpp"

namespace qls::sync {

// The application runner's logger, "quvelalogsync.sync.app_runner", for the
// lines of the runner and of the pipelines its job tasks build.
const utils::Logger& app_runner_logger();

// One job's pipeline; producer and consumer share only the cursor manager.
struct JobPipeline {
  std::shared_ptr<checkpoint::CheckpointCursorManager> cursor_manager;
  std::unique_ptr<QuvelaLogProducer> producer;
  std::shared_ptr<CheckpointingLogConsumer> consumer;
};

// Everything a job's pipeline is built from that the whole run shares.
struct PipelineDependencies {
  api_client::LogPageSource& page_source;
  const config::QuvelaConfig& quvela;
  checkpoint::CheckpointStore& store;
  boost::asio::any_io_executor format_executor;  // worker pool for formatting; empty: the loop
  utils::TimeSource& time;                       // "now" of the lookback check
};

// An InMemoryCheckpointManager (logging "Checkpointing disabled for sync job:
// job_id=...") or a CheckpointManager, which loads the job's checkpoint
// through the store under `hold` now. Throws exceptions::CheckpointException.
boost::asio::awaitable<std::shared_ptr<checkpoint::CheckpointCursorManager>>
create_checkpoint_manager(const config::SyncJobsConfig& job, const config::QuvelaConfig& quvela,
                          checkpoint::CheckpointStore& store, checkpoint::JobHold& hold);

// Manager, lookback check (check_lookback: a refusal throws; a WARNING for
// each endpoint that starts from the oldest time the Admin API keeps),
// producer, sending consumer and its checkpointing wrapper, in that order, for
// the job `hold` holds (which must outlive the pipeline); the sender counts its
// requests in the job's `statistics`. Throws exceptions::CheckpointException,
// LogLookbackExceededException or SiemDeliveryError.
boost::asio::awaitable<JobPipeline> create_job_pipeline(const config::SyncJobsConfig& job,
                                                        const PipelineDependencies& dependencies,
                                                        checkpoint::JobHold& hold,
                                                        JobStatistics& statistics);

}  // namespace qls::sync
