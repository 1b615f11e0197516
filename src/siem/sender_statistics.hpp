// What a sender that makes requests counts as it works, for the metrics: its
// requests by HTTP status ("error" where no answer came) and its waits for the
// receiver's acknowledgements; for a job with several targets, each target's
// batches and bytes. Updated on the event loop's thread, each update
// under the object's lock; read there directly, elsewhere (the metrics
// server's thread) through a copy, which is made under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qls::siem {

class SenderStatistics {
 public:
  SenderStatistics() = default;
  // A snapshot of `other`, taken under its lock.
  SenderStatistics(const SenderStatistics& other) {
    const std::lock_guard lock(other.mutex_);
    requests_ = other.requests_;
    acknowledged_waits_ = other.acknowledged_waits_;
    timed_out_waits_ = other.timed_out_waits_;
    acknowledgement_wait_seconds_ = other.acknowledgement_wait_seconds_;
    targets_ = other.targets_;
  }
  SenderStatistics& operator=(const SenderStatistics&) = delete;

  // One request ended: with its status, or without an answer.
  void request_ended(std::optional<int> status) {
    std::string key = status ? std::to_string(*status) : std::string("error");
    const std::lock_guard lock(mutex_);
    ++requests_[std::move(key)];
  }
  // One wait for acknowledgements ended: every one came, or the time ran out.
  void acknowledgement_waited(std::chrono::duration<double> wait, bool acknowledged) {
    const std::lock_guard lock(mutex_);
    ++(acknowledged ? acknowledged_waits_ : timed_out_waits_);
    acknowledgement_wait_seconds_ += wait.count();
  }

  // What one target ("host:port") of several did with a batch: delivered it
  // (with the bytes it was written), or failed it.
  struct TargetCounts {
    std::uint64_t delivered_batches = 0;
    std::uint64_t failed_batches = 0;
    std::uint64_t bytes = 0;
  };
  void target_batch_ended(const std::string& target, bool delivered, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    TargetCounts& counts = targets_[target];
    ++(delivered ? counts.delivered_batches : counts.failed_batches);
    counts.bytes += bytes;
  }

  // The readers below are for the loop's thread (the only writer) or a copy.
  // Requests by status text ("200", "503", "error").
  const std::map<std::string, std::uint64_t, std::less<>>& requests() const noexcept {
    return requests_;
  }
  std::uint64_t acknowledged_waits() const noexcept { return acknowledged_waits_; }
  std::uint64_t timed_out_waits() const noexcept { return timed_out_waits_; }
  double acknowledgement_wait_seconds() const noexcept { return acknowledgement_wait_seconds_; }
  // By target "host:port"; empty for a job with one target.
  const std::map<std::string, TargetCounts, std::less<>>& targets() const noexcept {
    return targets_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> requests_;
  std::uint64_t acknowledged_waits_ = 0;
  std::uint64_t timed_out_waits_ = 0;
  double acknowledgement_wait_seconds_ = 0;
  std::map<std::string, TargetCounts, std::less<>> targets_;
};

}  // namespace qls::siem
