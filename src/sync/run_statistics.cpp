#include "sync/run_statistics.hpp"

namespace qls::sync {

JobStatistics& RunStatistics::job(std::string_view job_id, SystemTime now) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end())
    it = jobs_.emplace(std::string(job_id), std::make_unique<JobStatistics>(now)).first;
  return *it->second;
}

const JobStatistics* RunStatistics::find_job(std::string_view job_id) const {
  const auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second.get();
}

void RunStatistics::remove_job(std::string_view job_id) {
  const auto it = jobs_.find(job_id);
  if (it != jobs_.end()) jobs_.erase(it);
}

void RunStatistics::api_attempt(std::optional<int> status, bool retrying,
                                std::optional<config::QuvelaEndpointTypeConfig> endpoint_type) {
  ++api_requests_[ApiRequestKey(endpoint_type ? config::to_text(*endpoint_type) : "other",
                                status ? std::to_string(*status) : "error")];
  if (retrying) ++api_retries_;
}

}  // namespace qls::sync
