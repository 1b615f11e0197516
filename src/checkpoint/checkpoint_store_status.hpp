// What a checkpoint store shared by a fleet tells the metrics and the health
// check: whether it can be used now (and why not), the jobs this instance
// holds, and counts of its holds and requests. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qls::checkpoint {

class CheckpointStoreStatus {
 public:
  struct Snapshot {
    std::string instance_id;
    std::optional<std::string> unavailable_cause;
    // The jobs this instance holds now, with the time each hold was taken.
    std::map<std::string, std::chrono::system_clock::time_point> held;
    std::uint64_t hold_acquisitions = 0;
    std::map<std::string, std::uint64_t> hold_losses;     // by reason
    std::map<std::string, std::uint64_t> request_errors;  // by kind
    std::uint64_t refused_saves = 0;
    std::optional<std::chrono::system_clock::time_point> last_keepalive;
  };

  explicit CheckpointStoreStatus(std::string instance_id) {
    snapshot_.instance_id = std::move(instance_id);
  }

  // Absent: usable; otherwise one line naming the cause (no secret in it).
  void set_unavailable(std::optional<std::string> cause) {
    const std::lock_guard lock(mutex_);
    snapshot_.unavailable_cause = std::move(cause);
  }
  // The jobs held now; a job new to the set is held from `now` on.
  void set_held_jobs(const std::set<std::string>& jobs, std::chrono::system_clock::time_point now) {
    const std::lock_guard lock(mutex_);
    for (auto it = snapshot_.held.begin(); it != snapshot_.held.end();)
      it = jobs.contains(it->first) ? std::next(it) : snapshot_.held.erase(it);
    for (const auto& job : jobs) snapshot_.held.emplace(job, now);
  }
  void hold_acquired() {
    const std::lock_guard lock(mutex_);
    ++snapshot_.hold_acquisitions;
  }
  // `reason` is identifier-like: "lease_expired", "keepalive_deadline",
  // "save_refused", "handed_over", ...
  void hold_lost(const std::string& reason) {
    const std::lock_guard lock(mutex_);
    ++snapshot_.hold_losses[reason];
  }
  void save_refused() {
    const std::lock_guard lock(mutex_);
    ++snapshot_.refused_saves;
  }
  void request_failed(const std::string& kind) {
    const std::lock_guard lock(mutex_);
    ++snapshot_.request_errors[kind];
  }
  void keepalive_succeeded(std::chrono::system_clock::time_point at) {
    const std::lock_guard lock(mutex_);
    snapshot_.last_keepalive = at;
  }

  Snapshot snapshot() const {
    const std::lock_guard lock(mutex_);
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

}  // namespace qls::checkpoint
