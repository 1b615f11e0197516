// The run's statistics in the Prometheus text exposition format (version
// 0.0.4), every name prefixed "quvela_log_sync_", and the health verdict that
// /healthz gives.
#pragma once

#include <string>
#include <vector>

#include "checkpoint/checkpoint_store_status.hpp"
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

// The families of a fleet's checkpoint store (fleet_*), labelled with the
// instance: the jobs it holds, its holds taken and ended by reason, refused
// saves, failed etcd requests, the last keep-alive.
std::string render_fleet_metrics(const checkpoint::CheckpointStoreStatus::Snapshot& store);

struct HealthReport {
  bool healthy = true;
  std::string body;  // JSON: {"status":"ok"} or {"status":"failing","failing_jobs":[...]}
};

// Healthy when every job's last cycle succeeded no longer than twice its
// interval before `now`, or the job has not ended a cycle yet and started no
// longer than twice its interval ago (its first cycle, or start-up retries,
// still within bounds). With `store` (a fleet's checkpoint store), only the
// jobs this instance holds count, each from the time its hold was taken, and
// a store that cannot be used now fails the check, the body naming it
// ("checkpoint_store": its cause).
HealthReport check_health(const sync::RunStatistics::Snapshot& statistics,
                          const std::vector<config::SyncJobsConfig>& jobs,
                          sync::RunStatistics::SystemTime now,
                          const checkpoint::CheckpointStoreStatus::Snapshot* store = nullptr);
// The same from a snapshot taken now (safe from any thread).
HealthReport check_health(const sync::RunStatistics& statistics,
                          const std::vector<config::SyncJobsConfig>& jobs,
                          sync::RunStatistics::SystemTime now);

}  // namespace qls::ops
