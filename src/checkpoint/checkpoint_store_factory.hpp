// The one place that chooses a run's checkpoint store from the configuration.
#pragma once

#include <filesystem>
#include <memory>

#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"

namespace qls::checkpoint {

// What a store is built from besides the configuration: the command line's
// choices.
struct CheckpointStoreOptions {
  // The files store's directory (--checkpoints-dir-path or the default).
  std::filesystem::path checkpoints_dir_path;
};

// The files in the checkpoints directory (the only store so far), with one
// save thread per job, at most four. Touches nothing on disk.
std::unique_ptr<CheckpointStore> make_checkpoint_store(const config::Config& config,
                                                       const CheckpointStoreOptions& options);

}  // namespace qls::checkpoint
