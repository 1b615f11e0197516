// The one place that chooses a run's checkpoint store from the configuration.
#pragma once

#include <filesystem>
#include <memory>

#include "checkpoint/checkpoint_store.hpp"
#include "checkpoint/checkpoint_store_status.hpp"
#include "config/model/config.hpp"
#include "utils/time_source.hpp"

namespace qls::checkpoint {

// What a store is built from besides the configuration: the command line's
// choices.
struct CheckpointStoreOptions {
  // The files store's directory (--checkpoints-dir-path or the default);
  // for etcd, where checkpoint files to import from are.
  std::filesystem::path checkpoints_dir_path;
  // The name of this instance in a fleet (--instance-id or its default).
  std::string instance_id;
  // A one-shot run (--once): with etcd it takes only jobs that are free.
  bool one_shot = false;
  // Where a store shared by a fleet reports its state; may be null, must
  // outlive the store.
  CheckpointStoreStatus* status = nullptr;
  // Clocks and waits of a store that reads the time; null: utils::real_time().
  utils::TimeSource* time = nullptr;
};

// By `checkpoint_store.kind`: the files in the checkpoints directory, with
// one save thread per job, at most four; or etcd. Touches nothing on disk
// and connects nothing.
std::unique_ptr<CheckpointStore> make_checkpoint_store(const config::Config& config,
                                                       const CheckpointStoreOptions& options);

}  // namespace qls::checkpoint
