/*
 * Builds either the etcd store or the files store from the configuration's store kind, passing on
 * the command line's choices that each one needs.
 */
#include "checkpoint/checkpoint_store_factory.hpp"

#include <algorithm>
#include <cstddef>

#include "checkpoint/etcd/etcd_checkpoint_store.hpp"
#include "checkpoint/file_checkpoint_store.hpp"
#include "checkpoint/job_fingerprint.hpp"

namespace qls::checkpoint {

namespace {

constexpr std::size_t MAX_SAVE_THREADS = 4;

}  // namespace

std::unique_ptr<CheckpointStore> make_checkpoint_store(const config::Config& config,
                                                       const CheckpointStoreOptions& options) {
  if (config.checkpoint_store.kind == config::CheckpointStoreKind::ETCD) {
    etcd::EtcdStoreSettings settings{.etcd = config.checkpoint_store.etcd.value(),
                                     .instance_id = options.instance_id,
                                     .one_shot = options.one_shot,
                                     .checkpoints_dir_path = options.checkpoints_dir_path,
                                     .status = options.status,
                                     .time = options.time};
    // Each job's fingerprint is computed up front from the job and its account, so the etcd store
    // is given them by job id and does not need the whole configuration for that.
    for (const auto& job : config.sync_jobs)
      settings.job_fingerprints.emplace(job.id, build_job_fingerprint(job, config.account_of(job)));
    return std::make_unique<etcd::EtcdCheckpointStore>(std::move(settings));
  }
  // The clamp gives 1 thread for no jobs, 3 for three and 4 for ten.
  return std::make_unique<FileCheckpointStore>(
      options.checkpoints_dir_path,
      std::clamp<std::size_t>(config.sync_jobs.size(), 1, MAX_SAVE_THREADS));
}

}  // namespace qls::checkpoint
