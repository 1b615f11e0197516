// Checkpoint files in one directory, shared by every job of a run: load,
// atomic and durable save, and the job's lock; the blocking file work below
// FileCheckpointStore. Safe to use from several jobs and threads at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "checkpoint/checkpoint_model.hpp"
#include "checkpoint/file_checkpoint_lock.hpp"

namespace qls::checkpoint {

// The largest checkpoint file that is read: a checkpoint holds a few cursors
// (a few KiB at most); anything larger is refused as a load failure instead
// of being read until memory runs out.
inline constexpr std::size_t MAX_CHECKPOINT_FILE_BYTES = std::size_t{16} << 20;

class FileCheckpointStorage final {
 public:
  // Touches nothing on disk. Paths in messages use the directory in
  // normalised form (no doubled separators, trailing separator or "." parts).
  explicit FileCheckpointStorage(const std::filesystem::path& checkpoints_dir_path);
  ~FileCheckpointStorage();
  FileCheckpointStorage(const FileCheckpointStorage&) = delete;
  FileCheckpointStorage& operator=(const FileCheckpointStorage&) = delete;

  const std::filesystem::path& checkpoints_dir_path() const noexcept { return dir_; }

  // Creates the directory when missing; absent when nothing (or a dangling
  // link) is at the job's file path. Throws exceptions::CheckpointException
  // when the directory is unusable or not safe (utils::unsafe_directory_message;
  // every call here checks it) or the file cannot be read or decoded (an empty
  // file included, one that is not a regular file, and one larger than
  // MAX_CHECKPOINT_FILE_BYTES).
  std::optional<JobCheckpoint> load_job_checkpoint(std::string_view job_id) const;

  // Writes a 0600 temporary file beside the checkpoint, fsyncs it, renames it
  // over the checkpoint and fsyncs the directory. On failure the temporary
  // file is removed and the previous checkpoint is left as it was. Checks
  // the directory as load does. Throws exceptions::CheckpointException.
  void save_job_checkpoint(const JobCheckpoint& checkpoint) const;

  // The job's lock, not yet held, on "<checkpoint file name>.lock". Creates
  // the directory when missing. Throws exceptions::CheckpointException.
  FileCheckpointLock open_job_lock(std::string_view job_id) const;

  // The job's checkpoint file path (nothing is checked on disk).
  std::filesystem::path checkpoint_file_path(std::string_view job_id) const;

 private:
  struct OpenDirectory;

  // The checkpoints directory, open: made and checked in full (every folder
  // on the way) at the first call, and again whenever the path no longer
  // names the folder held open (moved, removed, replaced) or that folder is
  // no longer the program user's alone; else checked with one stat of the
  // path. Files are made, read and renamed through its descriptor, so a
  // folder swapped in at the path is never written into. Throws
  // exceptions::CheckpointException.
  std::shared_ptr<const OpenDirectory> directory() const;
  std::shared_ptr<const OpenDirectory> open_directory() const;

  std::filesystem::path dir_;
  mutable std::mutex mutex_;  // guards only the pointer
  mutable std::shared_ptr<const OpenDirectory> open_;
};

}  // namespace qls::checkpoint
