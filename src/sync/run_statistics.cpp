/*
 * Counters are kept in maps that one mutex guards against a snapshot taken on another thread.
 * Updates add or change entries under it, and snapshot() copies the maps while holding it, so the
 * copy can be read without a lock.
 */
#include "sync/run_statistics.hpp"

namespace qls::sync {

const JobStatistics* RunStatistics::Snapshot::find_job(std::string_view job_id) const {
  const auto it = jobs.find(job_id);
  return it == jobs.end() ? nullptr : &it->second;
}

JobStatistics& RunStatistics::job(std::string_view job_id, SystemTime now) {
  const std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  // The time passed in counts only when the entry is made; later calls for the same id leave the
  // job's start unchanged.
  if (it == jobs_.end())
    it = jobs_.emplace(std::string(job_id), std::make_unique<JobStatistics>(now)).first;
  return *it->second;
}

const JobStatistics* RunStatistics::find_job(std::string_view job_id) const {
  const auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second.get();
}

void RunStatistics::remove_job(std::string_view job_id) {
  const std::lock_guard lock(mutex_);
  const auto it = jobs_.find(job_id);
  if (it != jobs_.end()) jobs_.erase(it);
}

void RunStatistics::api_attempt(std::optional<int> status, bool retrying,
                                std::optional<config::QuvelaEndpointTypeConfig> endpoint_type,
                                std::string_view account) {
  const std::lock_guard lock(mutex_);
  ++api_requests_[ApiRequestKey{
      std::string(account), std::string(endpoint_type ? config::to_text(*endpoint_type) : "other"),
      status ? std::to_string(*status) : "error"}];
  // The lookup creates a zero entry even without a retry. A 503 that is retried and then a 200
  // give one request under each status and one retry.
  auto& retries = api_retries_[std::string(account)];
  if (retrying) ++retries;
}

RunStatistics::Snapshot RunStatistics::snapshot() const {
  Snapshot out{.start_time = start_time_};
  const std::lock_guard lock(mutex_);
  // Holding the lock across the loop keeps remove_job() from destroying a job while it is being
  // copied.
  for (const auto& [id, job] : jobs_) out.jobs.emplace(id, *job);
  out.api_requests = api_requests_;
  out.api_retries = api_retries_;
  return out;
}

}  // namespace qls::sync
