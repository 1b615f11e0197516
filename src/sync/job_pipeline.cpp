/*
 * Builds a job's pipeline in steps that each need the one before. The cursor manager comes first,
 * because the lookback check reads it and the producer and the checkpointing consumer then share
 * that same instance. A failure at any step leaves by exception, so a caller never receives a
 * half-filled pipeline.
 */
#include "sync/job_pipeline.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_manager.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "exceptions/exceptions.hpp"
#include "sync/lookback_check.hpp"
#include "utils/logger.hpp"

namespace qls::sync {

const utils::Logger& app_runner_logger() {
  static const utils::Logger instance = utils::get_logger("sync.app_runner");
  return instance;
}

boost::asio::awaitable<std::shared_ptr<checkpoint::CheckpointCursorManager>>
create_checkpoint_manager(const config::SyncJobsConfig& job, const config::QuvelaConfig& quvela,
                          checkpoint::CheckpointStore& store, checkpoint::JobHold& hold) {
  // This path leaves the store and the hold untouched; each call makes a new manager, so a rebuilt
  // pipeline gets none of the earlier one's cursors.
  if (!job.checkpoint_enabled) {
    app_runner_logger().info("Checkpointing disabled for sync job: job_id={}", job.id);
    co_return std::make_shared<checkpoint::InMemoryCheckpointManager>();
  }
  co_return co_await checkpoint::open_checkpoint_manager(
      checkpoint::build_job_fingerprint(job, quvela), store, hold);
}

boost::asio::awaitable<JobPipeline> create_job_pipeline(const config::SyncJobsConfig& job,
                                                        const PipelineDependencies& dependencies,
                                                        checkpoint::JobHold& hold,
                                                        JobStatistics& statistics) {
  JobPipeline pipeline;
  pipeline.cursor_manager =
      co_await create_checkpoint_manager(job, dependencies.quvela, dependencies.store, hold);
  LookbackCheck lookback =
      check_lookback(job, *pipeline.cursor_manager, utils::local_now(dependencies.time));
  // Thrown before the producer exists, so a refused job requests no page through it.
  if (lookback.refused)
    throw exceptions::LogLookbackExceededException(lookback_refusal_message(job, lookback));
  // Must run before the producer is made, since `lookback.starts` is moved into it and can't be
  // read afterwards.
  for (const auto& [type, start] : lookback.starts)
    app_runner_logger().warning("{}", lookback_start_message(job, type, start));
  pipeline.producer = std::make_unique<QuvelaLogProducer>(
      dependencies.page_source, pipeline.cursor_manager, std::move(lookback.starts));
  std::shared_ptr<SiemLogConsumer> sending =
      create_siem_consumer(job, dependencies.format_executor, statistics.sender());
  // The wrapper takes over the sender; the pipeline reaches it only through this consumer.
  pipeline.consumer =
      std::make_shared<CheckpointingLogConsumer>(std::move(sending), pipeline.cursor_manager);
  co_return pipeline;
}

}  // namespace qls::sync
