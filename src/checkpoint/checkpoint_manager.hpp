// A sync job's cursor managers. CheckpointManager persists every update to
// the job's checkpoint through a checkpoint store, under the job's hold, and
// refuses a checkpoint written for another job or other source settings;
// InMemoryCheckpointManager keeps the cursors for the object's life only
// (jobs without checkpointing). In both, one lookup may run concurrently with
// one update and sees either the state before or after it, never a mixture.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint_cursor.hpp"
#include "checkpoint/checkpoint_model.hpp"
#include "checkpoint/checkpoint_store.hpp"

namespace qls::checkpoint {

// Throws exceptions::CheckpointException when a stored checkpoint was not
// written for this job id and fingerprint (exact comparison).
void check_stored_checkpoint(const JobCheckpoint& stored, std::string_view job_id,
                             std::string_view job_fingerprint);

class CheckpointManager final : public CheckpointCursorManager {
 public:
  // Starts from `stored` (as the store loaded it; absent: no cursors, and
  // nothing written until the first update). `store` and `hold` must outlive
  // the manager. Throws as check_stored_checkpoint does.
  CheckpointManager(std::string job_id, std::string job_fingerprint,
                    std::optional<JobCheckpoint> stored, CheckpointStore& store, JobHold& hold);

  std::optional<std::string> get_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type) const override;

  // Validates the cursor, saves a whole new checkpoint (this job's id and
  // fingerprint, the cursor in place) and only then makes it current. On a
  // failed save the current checkpoint stays. Throws
  // exceptions::CheckpointException (exceptions::JobHoldLostError for a
  // refused save).
  boost::asio::awaitable<void> update_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type, std::string cursor) override;

  // The current checkpoint; a snapshot that later updates do not change.
  std::shared_ptr<const JobCheckpoint> current_checkpoint() const;

  const std::string& job_id() const noexcept { return job_id_; }
  const std::string& job_fingerprint() const noexcept { return job_fingerprint_; }

 private:
  std::string job_id_;
  std::string job_fingerprint_;
  CheckpointStore& store_;
  JobHold& hold_;
  mutable std::mutex current_mutex_;  // guards only the pointer swap
  std::shared_ptr<const JobCheckpoint> current_;
};

// Loads the hold's job checkpoint through `store` and builds its manager.
// Throws what the load or the constructor throws; the stored checkpoint is
// never changed then.
boost::asio::awaitable<std::shared_ptr<CheckpointManager>> open_checkpoint_manager(
    std::string job_fingerprint, CheckpointStore& store, JobHold& hold);

class InMemoryCheckpointManager final : public CheckpointCursorManager {
 public:
  InMemoryCheckpointManager() = default;

  std::optional<std::string> get_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type) const override;

  // Same cursor checks and messages as CheckpointManager; stores nothing.
  boost::asio::awaitable<void> update_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type, std::string cursor) override;
  // The same, at once (for a caller that is not a coroutine).
  void set_endpoint_cursor(config::QuvelaEndpointTypeConfig endpoint_type, std::string cursor);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> cursors_;
};

}  // namespace qls::checkpoint
