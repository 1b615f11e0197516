// The statistics of a whole run: every job's, and the Admin API requests the
// shared client made. Like JobStatistics, updated on the event loop's thread
// only, under a lock; a reader on another thread (the metrics server's) takes
// a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/job_statistics.hpp"

namespace qls::sync {

class RunStatistics {
 public:
  using SystemTime = JobStatistics::SystemTime;
  // An Admin API request's account, endpoint type and status text (see
  // api_requests).
  struct ApiRequestKey {
    std::string account;  // empty: the quvela section
    std::string endpoint_type;
    std::string status;
    auto operator<=>(const ApiRequestKey&) const = default;
  };

  // A copy of the whole run's statistics, consistent job by job.
  struct Snapshot {
    SystemTime start_time;
    std::map<std::string, JobStatistics, std::less<>> jobs;
    std::map<ApiRequestKey, std::uint64_t> api_requests;
    // Retried attempts by account (empty: the quvela section).
    std::map<std::string, std::uint64_t> api_retries;

    // Null when the job has none.
    const JobStatistics* find_job(std::string_view job_id) const;
  };

  explicit RunStatistics(SystemTime start_time) : start_time_(start_time) {}

  SystemTime start_time() const noexcept { return start_time_; }

  // The job's statistics, made on first use with `now` as the job's start;
  // the reference stays valid until remove_job. On the loop's thread.
  JobStatistics& job(std::string_view job_id, SystemTime now);
  // Forgets a job (one that a new configuration no longer has).
  void remove_job(std::string_view job_id);
  // Readers for the loop's thread (the only writer); elsewhere, snapshot().
  // Null when the job has none.
  const JobStatistics* find_job(std::string_view job_id) const;
  const std::map<std::string, std::unique_ptr<JobStatistics>, std::less<>>& jobs() const noexcept {
    return jobs_;
  }

  // One Admin API attempt ended: with its HTTP status, or without a response
  // (absent status); `retrying` when another attempt follows; the endpoint
  // type of a log page's request (absent for any other).
  // `account` names the quvela_accounts entry (empty: the quvela section).
  void api_attempt(std::optional<int> status, bool retrying,
                   std::optional<config::QuvelaEndpointTypeConfig> endpoint_type = std::nullopt,
                   std::string_view account = {});
  // Attempts by account, endpoint type ("activity", ..., "other" for a
  // request of no log endpoint) and status text ("200", "503", "error" for no
  // response); on the loop's thread.
  const std::map<ApiRequestKey, std::uint64_t>& api_requests() const noexcept {
    return api_requests_;
  }
  // Retried attempts of every account.
  std::uint64_t api_retries() const noexcept {
    std::uint64_t total = 0;
    for (const auto& [account, n] : api_retries_) total += n;
    return total;
  }

  // Everything as it stands; safe from any thread.
  Snapshot snapshot() const;

 private:
  const SystemTime start_time_;
  // Held by the updates of the maps and counts below and by a snapshot; each
  // job's own counts have their own lock.
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<JobStatistics>, std::less<>> jobs_;
  std::map<ApiRequestKey, std::uint64_t> api_requests_;
  std::map<std::string, std::uint64_t> api_retries_;
};

}  // namespace qls::sync
