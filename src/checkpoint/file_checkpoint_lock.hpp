// The per-job lock file that keeps two holders (processes, or lock objects in
// one process) from running the same checkpointed job at once: a
// non-blocking exclusive flock on "<checkpoint file name>.lock". The file is
// never written and never deleted; only a held lock blocks anyone.
#pragma once

#include <filesystem>
#include <string>

#include "utils/fd.hpp"

namespace qls::checkpoint {

class FileCheckpointLock {
 public:
  // Not held; nothing is opened until acquire().
  FileCheckpointLock(std::string job_id, std::filesystem::path lock_file_path);
  FileCheckpointLock(FileCheckpointLock&& other) noexcept;
  FileCheckpointLock& operator=(FileCheckpointLock&& other) noexcept;
  FileCheckpointLock(const FileCheckpointLock&) = delete;
  FileCheckpointLock& operator=(const FileCheckpointLock&) = delete;
  // Releases the lock if held.
  ~FileCheckpointLock();

  // Opens (creating it and its parents when missing) and locks the file
  // without waiting. Throws exceptions::CheckpointException: "Sync job
  // checkpoint lock is already acquired: ..." when this object holds it,
  // "Sync job is already running: ..." when another holder has it, "Failed to
  // open ..." / "Failed to acquire ..." for other failures (file closed again).
  void acquire();

  // Closes the file, which drops the lock; does nothing when not held.
  void release() noexcept;

  bool is_held() const noexcept { return fd_.is_open(); }
  const std::string& job_id() const noexcept { return job_id_; }
  const std::filesystem::path& lock_file_path() const noexcept { return lock_file_path_; }

 private:
  std::string job_id_;
  std::filesystem::path lock_file_path_;
  utils::Fd fd_;
};

// Holds a lock for a scope: acquires on construction (throwing as acquire()
// does) and releases on every way out of the scope.
class ScopedCheckpointLock {
 public:
  explicit ScopedCheckpointLock(FileCheckpointLock& lock) : lock_(lock) { lock_.acquire(); }
  ~ScopedCheckpointLock() { lock_.release(); }
  ScopedCheckpointLock(const ScopedCheckpointLock&) = delete;
  ScopedCheckpointLock& operator=(const ScopedCheckpointLock&) = delete;

  FileCheckpointLock& lock() noexcept { return lock_; }

 private:
  FileCheckpointLock& lock_;
};

}  // namespace qls::checkpoint
