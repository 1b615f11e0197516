// What a job has delivered and how its cycles went: the counts behind the
// cycle summary line and the metrics. Updated on the event loop's thread only,
// a few times per page, each update under the object's lock; readers on that
// thread read it directly, readers elsewhere (the metrics server's thread)
// read a copy, which is made under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/model/config.hpp"
#include "siem/format/event_timestamp.hpp"
#include "siem/sender_statistics.hpp"

namespace qls::sync {

// Counts of one endpoint type: delivered means sent to the target and, with
// checkpointing, its cursor saved.
struct EndpointDelivery {
  std::uint64_t records = 0;
  std::uint64_t pages = 0;
  std::uint64_t bytes = 0;  // as written to the target, line ends included
  // `createdAt` of the newest delivered record that had a readable one.
  std::optional<siem::EventTime> newest_created_at;
  // `createdAt` of the oldest delivered record whose batch gave one (pages
  // come in createdAt order: the first record of the first such batch).
  std::optional<siem::EventTime> oldest_created_at;

  void add(const EndpointDelivery& other);
};

using EndpointDeliveries = std::map<config::QuvelaEndpointTypeConfig, EndpointDelivery>;

class JobStatistics {
 public:
  using SystemTime = std::chrono::system_clock::time_point;

  // `started_at`: when the job began in this run.
  explicit JobStatistics(SystemTime started_at = {}) : started_at_(started_at) {}
  // A snapshot of `other`, taken under its lock: safe from any thread while
  // the loop updates `other`.
  JobStatistics(const JobStatistics& other);
  JobStatistics& operator=(const JobStatistics&) = delete;

  SystemTime started_at() const noexcept { return started_at_; }

  // A cycle begins: the cycle's counts start from zero.
  void cycle_started(std::chrono::steady_clock::time_point now);
  // The cycle is over, however it ended (succeeded, failed, stopped or
  // cancelled).
  void cycle_ended(std::chrono::steady_clock::time_point now) noexcept;
  // One page's batch was delivered; `oldest_created_at` is its first
  // record's, when the caller read it.
  void batch_delivered(config::QuvelaEndpointTypeConfig endpoint_type, std::uint64_t records,
                       std::uint64_t bytes, std::optional<siem::EventTime> newest_created_at,
                       std::optional<siem::EventTime> oldest_created_at = std::nullopt);
  // Where the next cycle of `endpoint_type` starts reading: the job's start
  // time when it has no saved cursor, absent when it resumes from one (its
  // start is then the first record it delivers).
  void set_start_point(config::QuvelaEndpointTypeConfig endpoint_type,
                       std::optional<siem::EventTime> start);
  // How far back the running cycle of `endpoint_type` began: the start point
  // set for it, else the oldest record the cycle delivered; absent before that.
  std::optional<siem::EventTime> cycle_origin(config::QuvelaEndpointTypeConfig endpoint_type) const;
  // A delivered batch's cursor was saved in the job's checkpoint.
  void checkpoint_saved(SystemTime now) noexcept {
    const std::lock_guard lock(mutex_);
    last_checkpoint_save_ = now;
  }
  // The consumer failed on a batch, with this error type name.
  void batch_failed(std::string_view error_type);
  // The cycle ended; a failure with its error type name.
  void cycle_succeeded(SystemTime now);
  void cycle_failed(std::string_view error_type);
  // Batches waiting in the job's queue.
  void set_queue_depth(std::size_t depth) noexcept {
    const std::lock_guard lock(mutex_);
    queue_depth_ = depth;
  }

  // The readers below are for the loop's thread (the only writer) or a
  // snapshot.

  const EndpointDeliveries& cycle_deliveries() const noexcept { return cycle_; }
  const EndpointDeliveries& total_deliveries() const noexcept { return total_; }
  std::chrono::steady_clock::time_point cycle_start() const noexcept { return cycle_start_; }
  // Between cycle_started and cycle_ended.
  bool cycle_running() const noexcept { return cycle_running_; }
  // When the latest cycle ended; absent before one ended.
  const std::optional<std::chrono::steady_clock::time_point>& cycle_end() const noexcept {
    return cycle_end_;
  }
  const std::map<std::string, std::uint64_t, std::less<>>& batch_failures() const noexcept {
    return batch_failures_;
  }
  const std::map<std::string, std::uint64_t, std::less<>>& cycle_failures() const noexcept {
    return cycle_failures_;
  }
  std::uint64_t cycles_started() const noexcept { return cycles_started_; }
  // Absent until a cycle succeeded.
  const std::optional<SystemTime>& last_success() const noexcept { return last_success_; }
  // Absent until a checkpoint was saved in this run.
  const std::optional<SystemTime>& last_checkpoint_save() const noexcept {
    return last_checkpoint_save_;
  }
  // Whether the latest cycle that ended failed (false before any ended).
  bool last_cycle_failed() const noexcept { return last_cycle_failed_; }
  std::size_t queue_depth() const noexcept { return queue_depth_; }
  // What the job's sender counts (requests of an HTTP target), shared with it.
  const std::shared_ptr<siem::SenderStatistics>& sender() const noexcept { return sender_; }

 private:
  // Held by every update and by a copy; readers on the loop's thread do not
  // need it, being on the writer's thread.
  mutable std::mutex mutex_;
  SystemTime started_at_;
  EndpointDeliveries cycle_;
  EndpointDeliveries total_;
  std::chrono::steady_clock::time_point cycle_start_{};
  bool cycle_running_ = false;
  std::optional<std::chrono::steady_clock::time_point> cycle_end_;
  // Start points and the cycle they belong to (cycles_started_ + 1 when set).
  std::map<config::QuvelaEndpointTypeConfig, std::optional<siem::EventTime>> start_points_;
  std::uint64_t start_points_cycle_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> batch_failures_;
  std::map<std::string, std::uint64_t, std::less<>> cycle_failures_;
  std::uint64_t cycles_started_ = 0;
  std::optional<SystemTime> last_success_;
  std::optional<SystemTime> last_checkpoint_save_;
  bool last_cycle_failed_ = false;
  std::size_t queue_depth_ = 0;
  std::shared_ptr<siem::SenderStatistics> sender_ = std::make_shared<siem::SenderStatistics>();
};

// "Sync job cycle summary: job_id=... result=succeeded|failed
// duration_seconds=1.250 records=N pages=N bytes=N" followed, for each of the
// job's endpoint types in configuration order, by "<type>.records=N
// <type>.pages=N <type>.bytes=N <type>.newest_record_age_seconds=S" (S is "-"
// when that type delivered nothing with a readable createdAt this cycle).
std::string format_cycle_summary(const config::SyncJobsConfig& job, const JobStatistics& statistics,
                                 bool succeeded, std::chrono::steady_clock::time_point now,
                                 JobStatistics::SystemTime wall_now);

}  // namespace qls::sync
