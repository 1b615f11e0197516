// The checkpoint store of a single process: one file per job in the
// checkpoints directory (FileCheckpointStorage), the job's hold an exclusive
// lock on the file beside it (FileCheckpointLock). Saves are written and
// fsynced on threads of the store's own, never on the loop's.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "checkpoint/checkpoint_store.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"

namespace qls::checkpoint {

class FileCheckpointStore final : public CheckpointStore {
 public:
  // Touches nothing on disk and starts no thread; saves run on at most
  // `save_threads` (>= 1) threads, started at the first save.
  explicit FileCheckpointStore(const std::filesystem::path& checkpoints_dir_path,
                               std::size_t save_threads = 1);
  // Waits for the save threads, which have nothing left to do once every
  // hold is gone.
  ~FileCheckpointStore() override;

  // Without checkpointing: a hold that locks nothing. Otherwise locks
  // "<checkpoint file name>.lock" without waiting (creating the directory
  // when missing); throws exceptions::CheckpointException as
  // FileCheckpointLock::acquire does ("Sync job is already running: ..."),
  // or when the directory cannot be prepared.
  boost::asio::awaitable<std::unique_ptr<JobHold>> acquire_hold(std::string_view job_id,
                                                                bool checkpoint_enabled) override;
  // FileCheckpointStorage::load_job_checkpoint, on the loop's thread.
  boost::asio::awaitable<std::optional<JobCheckpoint>> load(JobHold& hold) override;
  // FileCheckpointStorage::save_job_checkpoint on a save thread; the
  // awaitable completes only once the file is written or the save failed.
  // A file lock is never lost, so no save is refused.
  boost::asio::awaitable<void> save(JobHold& hold, const JobCheckpoint& checkpoint) override;
  // Nothing when no file (or a dangling link) is at the job's path; else the
  // file as load reads it.
  std::optional<JobCheckpoint> peek(std::string_view job_id) const override;
  // utils::unsafe_directory_message of the checkpoints folder, when a job
  // of `config` has checkpointing.
  std::vector<std::string> offline_problems(const config::Config& config) const override;
  std::vector<CheckpointStoreProbe> connection_probes() const override { return {}; }

  const FileCheckpointStorage& storage() const noexcept { return storage_; }

 private:
  std::filesystem::path dir_;  // as given, for messages about the folder
  FileCheckpointStorage storage_;
  std::size_t save_threads_;
  std::optional<boost::asio::thread_pool> save_pool_;
};

}  // namespace qls::checkpoint
