#include "checkpoint/checkpoint_store_factory.hpp"

#include <algorithm>
#include <cstddef>

#include "checkpoint/file_checkpoint_store.hpp"

namespace qls::checkpoint {

namespace {

constexpr std::size_t MAX_SAVE_THREADS = 4;

}  // namespace

std::unique_ptr<CheckpointStore> make_checkpoint_store(const config::Config& config,
                                                       const CheckpointStoreOptions& options) {
  return std::make_unique<FileCheckpointStore>(
      options.checkpoints_dir_path,
      std::clamp<std::size_t>(config.sync_jobs.size(), 1, MAX_SAVE_THREADS));
}

}  // namespace qls::checkpoint
