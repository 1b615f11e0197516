// The run's statistics in the Prometheus text exposition format (version
// 0.0.4), every name prefixed "quvela_log_sync_", and the health verdict that
// /healthz gives.
#pragma once

#include <string>
#include <vector>

#include "config/model/config.hpp"
#include "sync/run_statistics.hpp"

namespace qls::ops {

// Every family with its HELP and TYPE lines, samples sorted by labels; a job
// of `jobs` without statistics yet shows zeros where a count is per job.
// Ages and the time stamps are taken against `now`.
std::string render_metrics(const sync::RunStatistics::Snapshot& statistics,
                           const std::vector<config::SyncJobsConfig>& jobs,
                           sync::RunStatistics::SystemTime now);
// The same from a snapshot taken now (safe from any thread).
std::string render_metrics(const sync::RunStatistics& statistics,
                           const std::vector<config::SyncJobsConfig>& jobs,
                           sync::RunStatistics::SystemTime now);

struct HealthReport {
  bool healthy = true;
  std::string body;  // JSON: {"status":"ok"} or {"status":"failing","failing_jobs":[...]}
};

// Healthy when every job's last cycle succeeded no longer than twice its
// interval before `now`, or the job has not ended a cycle yet and started no
// longer than twice its interval ago (its first cycle, or start-up retries,
// still within bounds).
HealthReport check_health(const sync::RunStatistics::Snapshot& statistics,
                          const std::vector<config::SyncJobsConfig>& jobs,
                          sync::RunStatistics::SystemTime now);
// The same from a snapshot taken now (safe from any thread).
HealthReport check_health(const sync::RunStatistics& statistics,
                          const std::vector<config::SyncJobsConfig>& jobs,
                          sync::RunStatistics::SystemTime now);

}  // namespace qls::ops
