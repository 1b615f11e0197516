#include "sync/job_pipeline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_manager.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "definitions.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/logger.hpp"

namespace qls::sync {

const utils::Logger& app_runner_logger() {
  static const utils::Logger instance = utils::get_logger("sync.app_runner");
  return instance;
}

boost::asio::awaitable<std::shared_ptr<checkpoint::CheckpointCursorManager>>
create_checkpoint_manager(const config::SyncJobsConfig& job, const config::QuvelaConfig& quvela,
                          checkpoint::CheckpointStore& store, checkpoint::JobHold& hold) {
  if (!job.checkpoint_enabled) {
    app_runner_logger().info("Checkpointing disabled for sync job: job_id={}", job.id);
    co_return std::make_shared<checkpoint::InMemoryCheckpointManager>();
  }
  co_return co_await checkpoint::open_checkpoint_manager(
      checkpoint::build_job_fingerprint(job, quvela), store, hold);
}

bool _is_older_than_allowed_api_lookback(const utils::NaiveDateTime& value, int max_lookback_days,
                                         const utils::NaiveDateTime& current_datetime) {
  const auto oldest_allowed =
      current_datetime.as_sys_seconds() - std::chrono::hours(24) * max_lookback_days;
  return value.as_sys_seconds() < oldest_allowed;
}

EndpointStartTimes _validate_from_datetime_checkpoint_coverage(
    const config::SyncJobsConfig& job, const checkpoint::CheckpointCursorProvider& cursor_provider,
    const LocalClock& clock) {
  if (!job.from_datetime) return {};
  const utils::NaiveDateTime current_datetime = clock ? clock() : utils::NaiveDateTime::local_now();
  std::vector<std::string> affected;
  EndpointStartTimes starts;
  bool has_cursor = false;
  for (const config::QuvelaEndpointsConfig& endpoint : job.quvela_endpoints) {
    if (cursor_provider.get_endpoint_cursor(endpoint.type)) {
      has_cursor = true;
      continue;
    }
    const int days = quvela_api_log_lookback_days(endpoint.type);
    if (!_is_older_than_allowed_api_lookback(*job.from_datetime, days, current_datetime)) continue;
    affected.push_back(
        fmt::format("{}(max_lookback_days={})", config::to_text(endpoint.type), days));
    starts.emplace(endpoint.type, utils::NaiveDateTime(current_datetime.as_sys_seconds() -
                                                       std::chrono::hours(24) * days));
  }
  // The records older than the lookback are gone from the Admin API either
  // way; refusing a job that has run would only stop every other job.
  if (affected.empty() || has_cursor) return starts;
  throw exceptions::LogLookbackExceededException(fmt::format(
      "Sync job from_datetime is older than the allowed Quvela API log lookback for one or more "
      "endpoints and cannot be used without an existing checkpoint cursor for each affected "
      "endpoint: job_id={} from_datetime={} affected_endpoints={}.",
      job.id, job.from_datetime->to_string(), fmt::join(affected, ", ")));
}

std::string _lookback_start_message(const config::SyncJobsConfig& job,
                                    config::QuvelaEndpointTypeConfig endpoint_type,
                                    const utils::NaiveDateTime& start) {
  return fmt::format(
      "Sync job from_datetime is older than the allowed Quvela API log lookback for an endpoint "
      "without a checkpoint cursor; the endpoint starts from the oldest time the API keeps: "
      "job_id={} endpoint_type={} from_datetime={} start_datetime={} max_lookback_days={}.",
      job.id, config::to_text(endpoint_type),
      job.from_datetime ? job.from_datetime->to_string() : "-", start.to_string(),
      quvela_api_log_lookback_days(endpoint_type));
}

boost::asio::awaitable<JobPipeline> create_job_pipeline(const config::SyncJobsConfig& job,
                                                        const PipelineDependencies& dependencies,
                                                        checkpoint::JobHold& hold,
                                                        JobStatistics& statistics) {
  JobPipeline pipeline;
  pipeline.cursor_manager =
      co_await create_checkpoint_manager(job, dependencies.quvela, dependencies.store, hold);
  EndpointStartTimes starts = _validate_from_datetime_checkpoint_coverage(
      job, *pipeline.cursor_manager, dependencies.clock);
  for (const auto& [type, start] : starts)
    app_runner_logger().warning("{}", _lookback_start_message(job, type, start));
  pipeline.producer = std::make_unique<QuvelaLogProducer>(
      dependencies.page_source, pipeline.cursor_manager, std::move(starts));
  std::shared_ptr<SiemLogConsumer> sending =
      create_siem_consumer(job.target, dependencies.format_executor, statistics.sender());
  pipeline.consumer =
      std::make_shared<CheckpointingLogConsumer>(std::move(sending), pipeline.cursor_manager);
  co_return pipeline;
}

}  // namespace qls::sync
