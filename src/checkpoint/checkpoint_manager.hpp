// A sync job's cursor managers. CheckpointManager persists every update to
// the job's checkpoint through a storage and refuses a checkpoint written for
// another job or other source settings; InMemoryCheckpointManager keeps the
// cursors for the object's life only (jobs without checkpointing). In both,
// one lookup may run concurrently with one update and sees either the state
// before or after it, never a mixture.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint_cursor.hpp"
#include "checkpoint/checkpoint_model.hpp"
#include "checkpoint/job_checkpoint_storage.hpp"

namespace qls::checkpoint {

class CheckpointManager final : public CheckpointCursorManager {
 public:
  // Loads the job's checkpoint from `storage` (which must outlive the
  // manager). No checkpoint: starts without cursors and writes nothing.
  // Throws exceptions::CheckpointException for a storage failure (passed on
  // unchanged) or a stored job id / fingerprint that differs exactly from
  // the given one; the stored file is never changed then.
  CheckpointManager(std::string job_id, std::string job_fingerprint, JobCheckpointStorage& storage);

  std::optional<std::string> get_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type) const override;

  // Validates the cursor, saves a whole new checkpoint (this job's id and
  // fingerprint, the cursor in place) and only then makes it current. On a
  // failed save the current checkpoint stays. Throws
  // exceptions::CheckpointException.
  void update_endpoint_cursor(config::QuvelaEndpointTypeConfig endpoint_type,
                              std::string_view cursor) override;

  // The current checkpoint; a snapshot that later updates do not change.
  std::shared_ptr<const JobCheckpoint> current_checkpoint() const;

  const std::string& job_id() const noexcept { return job_id_; }
  const std::string& job_fingerprint() const noexcept { return job_fingerprint_; }

 private:
  std::string job_id_;
  std::string job_fingerprint_;
  JobCheckpointStorage& storage_;
  mutable std::mutex current_mutex_;  // guards only the pointer swap
  std::shared_ptr<const JobCheckpoint> current_;
};

class InMemoryCheckpointManager final : public CheckpointCursorManager {
 public:
  InMemoryCheckpointManager() = default;

  std::optional<std::string> get_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type) const override;

  // Same cursor checks and messages as CheckpointManager; never touches disk.
  void update_endpoint_cursor(config::QuvelaEndpointTypeConfig endpoint_type,
                              std::string_view cursor) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> cursors_;
};

}  // namespace qls::checkpoint
