// The storage a checkpoint manager reads and writes a job's checkpoint
// through; FileCheckpointStorage is the implementation, tests put fakes here.
#pragma once

#include <optional>
#include <string_view>

#include "checkpoint/checkpoint_model.hpp"

namespace qls::checkpoint {

class JobCheckpointStorage {
 public:
  virtual ~JobCheckpointStorage() = default;

  // The job's stored checkpoint, or absent when it has none.
  // Throws exceptions::CheckpointException.
  virtual std::optional<JobCheckpoint> load_job_checkpoint(std::string_view job_id) = 0;

  // Persists the whole record, replacing what was stored for its job id; on
  // failure the stored record is unchanged. Throws exceptions::CheckpointException.
  virtual void save_job_checkpoint(const JobCheckpoint& checkpoint) = 0;
};

}  // namespace qls::checkpoint
