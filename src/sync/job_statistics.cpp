/*
 * Accumulates a job's delivery counts and cycle outcomes, and renders one cycle's counts as a log
 * line. A delivered batch is added to two maps, one emptied when a cycle starts and one that keeps
 * growing. Start points are set before the cycle they apply to, so they carry that cycle's number
 * and count only once it has started. The updates lock the mutex, while cycle_origin and the
 * summary formatter read without it and so need the updating thread or a copy.
 */
#include "sync/job_statistics.hpp"

#include <fmt/format.h>

namespace qls::sync {

void EndpointDelivery::add(const EndpointDelivery& other) {
  records += other.records;
  pages += other.pages;
  bytes += other.bytes;
  // An absent time on the other side changes nothing, and an absent time here is replaced by any
  // present one, so a batch without a readable time cannot erase an earlier result.
  if (other.newest_created_at &&
      (!newest_created_at || *newest_created_at < *other.newest_created_at))
    newest_created_at = other.newest_created_at;
  if (other.oldest_created_at &&
      (!oldest_created_at || *other.oldest_created_at < *oldest_created_at))
    oldest_created_at = other.oldest_created_at;
}

// Members are assigned in the body because an initializer list would read them before the lock is
// held. The copy has its own mutex and its own sender counts, so later updates to the source do
// not reach it.
JobStatistics::JobStatistics(const JobStatistics& other) {
  const std::lock_guard lock(other.mutex_);
  started_at_ = other.started_at_;
  cycle_ = other.cycle_;
  total_ = other.total_;
  cycle_start_ = other.cycle_start_;
  batch_failures_ = other.batch_failures_;
  cycle_failures_ = other.cycle_failures_;
  cycles_started_ = other.cycles_started_;
  last_success_ = other.last_success_;
  last_checkpoint_save_ = other.last_checkpoint_save_;
  last_cycle_failed_ = other.last_cycle_failed_;
  queue_depth_ = other.queue_depth_;
  cycle_running_ = other.cycle_running_;
  cycle_end_ = other.cycle_end_;
  start_points_ = other.start_points_;
  start_points_cycle_ = other.start_points_cycle_;
  // The sender updates its counts under their own lock.
  sender_ = std::make_shared<siem::SenderStatistics>(*other.sender_);
}

void JobStatistics::cycle_started(std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  cycle_.clear();
  cycle_start_ = now;
  cycle_running_ = true;
  // This makes start points tagged with the new number current for cycle_origin.
  ++cycles_started_;
}

void JobStatistics::cycle_ended(std::chrono::steady_clock::time_point now) noexcept {
  const std::lock_guard lock(mutex_);
  cycle_running_ = false;
  cycle_end_ = now;
}

void JobStatistics::set_start_point(config::QuvelaEndpointTypeConfig endpoint_type,
                                    std::optional<siem::EventTime> start) {
  const std::lock_guard lock(mutex_);
  // With two cycles started, the first call tags its point 3 and drops those tagged 2; a second
  // endpoint type set before cycle 3 starts finds tag 3 and joins the first.
  if (start_points_cycle_ != cycles_started_ + 1) start_points_.clear();
  start_points_cycle_ = cycles_started_ + 1;
  start_points_[endpoint_type] = start;
}

std::optional<siem::EventTime> JobStatistics::cycle_origin(
    config::QuvelaEndpointTypeConfig endpoint_type) const {
  if (start_points_cycle_ == cycles_started_) {
    const auto point = start_points_.find(endpoint_type);
    // A point stored as empty means the cycle resumes from a cursor, so it falls through to the
    // oldest delivered record.
    if (point != start_points_.end() && point->second) return point->second;
  }
  const auto delivered = cycle_.find(endpoint_type);
  if (delivered == cycle_.end()) return std::nullopt;
  return delivered->second.oldest_created_at;
}

void JobStatistics::batch_delivered(config::QuvelaEndpointTypeConfig endpoint_type,
                                    std::uint64_t records, std::uint64_t bytes,
                                    std::optional<siem::EventTime> newest_created_at,
                                    std::optional<siem::EventTime> oldest_created_at) {
  const EndpointDelivery delivery{records, 1, bytes, newest_created_at, oldest_created_at};
  const std::lock_guard lock(mutex_);
  cycle_[endpoint_type].add(delivery);
  total_[endpoint_type].add(delivery);
}

void JobStatistics::batch_failed(std::string_view error_type) {
  const std::lock_guard lock(mutex_);
  // The map's transparent comparator lets the view be looked up directly; a string is built only
  // for a name's first failure.
  auto it = batch_failures_.find(error_type);
  if (it == batch_failures_.end()) it = batch_failures_.emplace(std::string(error_type), 0).first;
  ++it->second;
}

void JobStatistics::cycle_succeeded(SystemTime now) {
  const std::lock_guard lock(mutex_);
  last_success_ = now;
  last_cycle_failed_ = false;
}

void JobStatistics::cycle_failed(std::string_view error_type) {
  const std::lock_guard lock(mutex_);
  auto it = cycle_failures_.find(error_type);
  if (it == cycle_failures_.end()) it = cycle_failures_.emplace(std::string(error_type), 0).first;
  ++it->second;
  last_cycle_failed_ = true;
}

std::string format_cycle_summary(const config::SyncJobsConfig& job, const JobStatistics& statistics,
                                 bool succeeded, std::chrono::steady_clock::time_point now,
                                 JobStatistics::SystemTime wall_now) {
  EndpointDelivery all;
  std::string per_type;
  for (const auto& endpoint : job.quvela_endpoints) {
    const auto it = statistics.cycle_deliveries().find(endpoint.type);
    // A type without deliveries this cycle still gets its fields, as zeros.
    const EndpointDelivery delivery =
        it == statistics.cycle_deliveries().end() ? EndpointDelivery{} : it->second;
    all.add(delivery);
    const auto type = config::to_text(endpoint.type);
    std::string age = "-";
    // Whole seconds, with the fraction cut off: 90.7 seconds gives "90".
    if (delivery.newest_created_at)
      age = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(wall_now - *delivery.newest_created_at)
              .count());
    per_type += fmt::format(
        " {0}.records={1} {0}.pages={2} {0}.bytes={3} "
        "{0}.newest_record_age_seconds={4}",
        type, delivery.records, delivery.pages, delivery.bytes, age);
  }
  const double seconds = std::chrono::duration<double>(now - statistics.cycle_start()).count();
  return fmt::format(
      "Sync job cycle summary: job_id={} result={} duration_seconds={:.3f} records={} pages={} "
      "bytes={}{}",
      job.id, succeeded ? "succeeded" : "failed", seconds, all.records, all.pages, all.bytes,
      per_type);
}

}  // namespace qls::sync
