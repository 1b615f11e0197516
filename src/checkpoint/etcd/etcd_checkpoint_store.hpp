// The checkpoint store of a fleet: every instance runs the same
// configuration, each job runs on one instance at a time under its hold in
// etcd (etcd_fleet.hpp), and the job's checkpoint is stored in etcd as the
// bytes of its checkpoint file. A save is a transaction that succeeds only
// while this holder's lock key exists and the checkpoint is still the
// revision this holder last read or wrote. Logs to
// "quvelalogsync.checkpoint.etcd".
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_store.hpp"
#include "checkpoint/checkpoint_store_status.hpp"
#include "config/model/config.hpp"
#include "utils/time_source.hpp"

namespace qls::checkpoint::etcd {

class EtcdFleet;

struct EtcdStoreSettings {
  config::EtcdStoreConfig etcd;
  std::string instance_id;
  // A one-shot run takes the jobs that are free at once and fails on the
  // others; it does not join the fleet.
  bool one_shot = false;
  // Each job's fingerprint, for the one-time import of a checkpoint file
  // that etcd does not have yet.
  std::map<std::string, std::string, std::less<>> job_fingerprints;
  // Where such files are.
  std::filesystem::path checkpoints_dir_path;
  CheckpointStoreStatus* status = nullptr;  // may be null; must outlive the store
  utils::TimeSource* time = nullptr;        // null: utils::real_time()
};

class EtcdCheckpointStore final : public CheckpointStore {
 public:
  // Connects nothing: the fleet session starts with the first hold asked for.
  explicit EtcdCheckpointStore(EtcdStoreSettings settings);
  ~EtcdCheckpointStore() override;

  // Waits (continuous runs) until this instance holds the job: see
  // EtcdFleet::acquire. A job without checkpointing is held all the same.
  // One-shot runs fail with exceptions::CheckpointException when another
  // instance holds the job or etcd cannot be used.
  boost::asio::awaitable<std::unique_ptr<JobHold>> acquire_hold(std::string_view job_id,
                                                                bool checkpoint_enabled) override;
  // The checkpoint stored in etcd (tried again while etcd cannot answer and
  // the hold is valid). When there is none but the checkpoints
  // directory holds a valid file for the job (same job id and fingerprint),
  // that file is written to etcd under the hold, once, and returned.
  boost::asio::awaitable<std::optional<JobCheckpoint>> load(JobHold& hold) override;
  // The fenced transaction; refused: exceptions::JobHoldLostError naming
  // this instance and the holder, and the hold is lost. While etcd cannot
  // answer it is tried again as long as the hold is valid, then fails with
  // JobHoldLostError too (load does the same).
  boost::asio::awaitable<void> save(JobHold& hold, const JobCheckpoint& checkpoint) override;
  // Nothing: --validate reads no network.
  std::optional<JobCheckpoint> peek(std::string_view job_id) const override;
  // None: the section was checked with the configuration.
  std::vector<std::string> offline_problems(const config::Config& config) const override;
  // One probe per endpoint: reachable, TLS, authentication, keys under the
  // prefix readable and writable (a probe key with a short lease, removed
  // again).
  std::vector<CheckpointStoreProbe> connection_probes() const override;

 private:
  std::shared_ptr<EtcdFleet> fleet(const boost::asio::any_io_executor& executor);

  EtcdStoreSettings settings_;
  std::shared_ptr<EtcdFleet> fleet_;
};

}  // namespace qls::checkpoint::etcd
