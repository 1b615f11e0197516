/*
 * Keeps each job's checkpoint in etcd and fences every write with the job's lock key.
 * acquire_hold() gets the lock through the shared EtcdFleet and wraps it in an EtcdJobHold, which
 * load() and save() then ask for. If a checkpoint exists, load() must run before the first save(),
 * because it records the revision that the save transaction compares. A refused save, or one whose
 * hold ended during an outage, marks the hold lost and throws JobHoldLostError. The connection
 * probes stand apart: each uses a client of its own and not the fleet.
 */
#include "checkpoint/etcd/etcd_checkpoint_store.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/etcd/etcd_fleet.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/logger.hpp"

namespace qls::checkpoint::etcd {

namespace asio = boost::asio;
using exceptions::CheckpointException;
using exceptions::JobHoldLostError;
using net::etcd::Compare;
using net::etcd::EtcdError;

namespace {

const utils::Logger& store_logger() {
  static const utils::Logger instance = utils::get_logger("checkpoint.etcd");
  return instance;
}

// Between two tries of a request etcd could not answer.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(200);

// Ties a lock to the lifetime of an object: destroying it is what lets the job go. It owns a share
// of the fleet, so the fleet and its client stay alive while a hold exists, even if the store is
// gone.
class EtcdJobHold final : public JobHold {
 public:
  EtcdJobHold(std::shared_ptr<EtcdFleet> fleet, std::shared_ptr<HoldState> state)
      : fleet_(std::move(fleet)), state_(std::move(state)) {}
  // A destructor cannot wait for etcd, so release() only spawns the deletion of the lock key.
  // fleet_ is still set while this body runs, which the shared_from_this() in delete_lock()
  // depends on.
  ~EtcdJobHold() override { fleet_->release(state_); }

  const std::string& job_id() const noexcept override { return state_->job_id; }
  bool is_valid() const noexcept override { return fleet_->is_valid(*state_); }
  asio::awaitable<void> wait_lost() override { return state_->lost_flag.wait(); }
  asio::awaitable<void> wait_release_requested() override { return state_->release_flag.wait(); }

  HoldState& state() noexcept { return *state_; }
  const HoldState& state() const noexcept { return *state_; }

  // The checkpoint key's revision this holder last read or wrote (0: there
  // was none).
  std::int64_t checkpoint_revision = 0;
  // The bytes of the last save whose answer never came: if etcd holds them
  // under our lock, that save went through.
  std::optional<std::string> unanswered;

 private:
  std::shared_ptr<EtcdFleet> fleet_;
  std::shared_ptr<HoldState> state_;
};

// load() and save() need the lock and checkpoint revisions that EtcdJobHold carries, so a hold of
// another type is rejected before any request is sent.
EtcdJobHold& etcd_hold(JobHold& hold) {
  auto* ours = dynamic_cast<EtcdJobHold*>(&hold);
  if (!ours) throw std::invalid_argument("The hold was not handed out by the etcd store.");
  return *ours;
}

// The fenced write: our lock key, the checkpoint at the revision we know.
net::etcd::TxnRequest fenced_put(const FleetKeys& keys, const EtcdJobHold& hold,
                                 std::string bytes) {
  const std::string lock_key = keys.hold(hold.job_id());
  const std::string key = keys.checkpoint(hold.job_id());
  net::etcd::TxnRequest txn;
  // A create revision names one particular lock: if the key was deleted and taken again, even by
  // this instance, the number differs and the write is refused.
  txn.compare.push_back({.key = lock_key,
                         .target = Compare::Target::create_revision,
                         .number = hold.state().lock.create_revision});
  // etcd compares a missing key as revision 0. With checkpoint_revision 0 the write therefore
  // succeeds only if there is no checkpoint yet, and cannot overwrite one that load() did not see.
  txn.compare.push_back(
      {.key = key, .target = Compare::Target::mod_revision, .number = hold.checkpoint_revision});
  txn.success.push_back(net::etcd::PutRequest{.key = key, .value = std::move(bytes)});
  // Reads back the revision the put has just given the key. The answer's ranges hold range results
  // only, so this one has index 0; after a refusal the lock has index 0 and the checkpoint index
  // 1. save() relies on that order.
  txn.success.push_back(net::etcd::RangeRequest{.key = key});
  txn.failure.push_back(net::etcd::RangeRequest{.key = lock_key});
  txn.failure.push_back(net::etcd::RangeRequest{.key = key});
  return txn;
}

const net::etcd::KeyValue* first(const net::etcd::TxnResponse& answer, std::size_t range) {
  if (range >= answer.ranges.size() || answer.ranges[range].kvs.empty()) return nullptr;
  return &answer.ranges[range].kvs.front();
}

// One endpoint alone: reachable (TLS and authentication included), the
// prefix readable, then writable (a probe key under a short lease, revoked).
// (Requests are named locals throughout: GCC 12 destroys a braced temporary
// inside a co_await expression twice.)
asio::awaitable<void> probe_endpoint(config::EtcdStoreConfig etcd, std::string instance,
                                     std::string endpoint) {
  // Only the endpoint under test is left in the options, so another member of the cluster cannot
  // answer in its place.
  auto options = client_options(etcd, std::chrono::seconds(5));
  options.endpoints = {endpoint};
  net::etcd::EtcdClient client(co_await asio::this_coro::executor, std::move(options));
  const FleetKeys keys{etcd.key_prefix};
  std::exception_ptr failure;
  try {
    net::etcd::RangeRequest read{
        .key = keys.prefix, .range_end = net::etcd::prefix_range_end(keys.prefix), .limit = 1};
    (void)co_await client.range(std::move(read));
  } catch (const EtcdError& error) {
    failure = std::make_exception_ptr(CheckpointException(
        fmt::format("Cannot read keys under the prefix '{}': {}", keys.prefix, error.what())));
  }
  if (failure) std::rethrow_exception(failure);
  try {
    // The lease bounds what a probe can leave behind: if the put or the revocation fails, the key
    // disappears when the lease runs out after about five seconds.
    const auto lease = co_await client.lease_grant(5);
    net::etcd::PutRequest write{.key = keys.probe(instance), .value = "probe", .lease = lease.id};
    (void)co_await client.put(std::move(write));
    co_await client.lease_revoke(lease.id);
  } catch (const EtcdError& error) {
    failure = std::make_exception_ptr(CheckpointException(
        fmt::format("Cannot write keys under the prefix '{}': {}", keys.prefix, error.what())));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

EtcdCheckpointStore::EtcdCheckpointStore(EtcdStoreSettings settings)
    : settings_(std::move(settings)) {}

EtcdCheckpointStore::~EtcdCheckpointStore() = default;

// Created on first use, when a coroutine can supply the executor. The first caller's executor is
// kept; later calls get the same fleet whatever they pass.
std::shared_ptr<EtcdFleet> EtcdCheckpointStore::fleet(const asio::any_io_executor& executor) {
  if (!fleet_)
    fleet_ = std::make_shared<EtcdFleet>(FleetSettings{.etcd = settings_.etcd,
                                                       .instance_id = settings_.instance_id,
                                                       .one_shot = settings_.one_shot,
                                                       .status = settings_.status,
                                                       .time = settings_.time},
                                         executor);
  return fleet_;
}

asio::awaitable<std::unique_ptr<JobHold>> EtcdCheckpointStore::acquire_hold(
    std::string_view job_id, bool checkpoint_enabled) {
  (void)checkpoint_enabled;  // two instances must never run one job, saved or not
  auto fleet_of_job = fleet(co_await asio::this_coro::executor);
  std::shared_ptr<HoldState> state = co_await fleet_of_job->acquire(std::string(job_id));
  co_return std::make_unique<EtcdJobHold>(std::move(fleet_of_job), std::move(state));
}

asio::awaitable<std::optional<JobCheckpoint>> EtcdCheckpointStore::load(JobHold& hold) {
  EtcdJobHold& held = etcd_hold(hold);
  auto fleet_of_job = fleet(co_await asio::this_coro::executor);
  const std::string key = fleet_of_job->keys().checkpoint(held.job_id());
  std::optional<net::etcd::RangeResponse> answer;
  std::exception_ptr failure;
  // Repeats until etcd answers, an error other than unavailable comes back, or the hold ends. With
  // a lease of 15 s and no renewal, is_valid() turns false 12.5 s after the last renewal was sent,
  // and that ends the loop.
  for (;;) {
    bool unavailable = false;
    try {
      net::etcd::RangeRequest read{.key = key};
      answer.emplace(co_await fleet_of_job->client().range(std::move(read)));
    } catch (const EtcdError& error) {
      fleet_of_job->note_request_error(error);
      failure = std::current_exception();
      unavailable = error.kind() == net::etcd::EtcdErrorKind::unavailable;
    }
    if (!failure || !unavailable) break;
    if (!fleet_of_job->is_valid(held.state()))
      throw JobHoldLostError(
          fmt::format("Checkpoint not loaded, the hold ended while etcd was unavailable: "
                      "job_id={} instance={}.",
                      held.job_id(), settings_.instance_id),
          failure);
    // Cleared so that a later successful round is not taken for a failure after the loop. The
    // pause stands here because co_await is not allowed inside a catch block.
    failure = nullptr;
    co_await fleet_of_job->time().sleep(RETRY_PAUSE);
  }
  if (failure)
    throw CheckpointException(
        fmt::format("Failed to load checkpoint for sync job: job_id={} key={}.", held.job_id(),
                    key),
        failure);
  if (!answer->kvs.empty()) {
    // This is the revision the next save must find unchanged. Bytes that cannot be decoded are an
    // error and not an absent checkpoint, so the file import below is not tried for them.
    held.checkpoint_revision = answer->kvs.front().mod_revision;
    try {
      co_return decode_checkpoint_file(answer->kvs.front().value);
    } catch (const std::exception&) {
      throw CheckpointException(
          fmt::format("Failed to load checkpoint for sync job: job_id={} key={}.", held.job_id(),
                      key),
          std::current_exception());
    }
  }
  held.checkpoint_revision = 0;

  // Moving to a fleet: a valid checkpoint file of this job is taken over once.
  const auto fingerprint = settings_.job_fingerprints.find(held.job_id());
  if (fingerprint == settings_.job_fingerprints.end() || settings_.checkpoints_dir_path.empty())
    co_return std::nullopt;
  const FileCheckpointStorage files(settings_.checkpoints_dir_path);
  const auto path = files.checkpoint_file_path(held.job_id());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) co_return std::nullopt;
  std::optional<JobCheckpoint> file;
  try {
    file = files.load_job_checkpoint(held.job_id());
  } catch (const CheckpointException& error) {
    store_logger().warning(
        "Checkpoint file not imported into etcd, it cannot be read: job_id={} path={} error={}",
        held.job_id(), path.string(), exceptions::error_message(std::current_exception()));
    co_return std::nullopt;
  }
  if (!file) co_return std::nullopt;
  // Both the job id inside the file and the fingerprint must match the present settings. Otherwise
  // the load reports no checkpoint and leaves the file as it is.
  if (file->job_id() != held.job_id() || file->job_fingerprint() != fingerprint->second) {
    store_logger().warning(
        "Checkpoint file not imported into etcd, it was written for other job settings: job_id={} "
        "path={}",
        held.job_id(), path.string());
    co_return std::nullopt;
  }
  // Goes through the fenced save at revision 0, so the import fails if the lock is gone or a
  // checkpoint has appeared meanwhile. Once the key exists, load() returns before it reaches the
  // file.
  co_await save(hold, *file);
  store_logger().info("Checkpoint file imported into etcd: job_id={} instance={} path={} key={}",
                      held.job_id(), settings_.instance_id, path.string(), key);
  co_return file;
}

asio::awaitable<void> EtcdCheckpointStore::save(JobHold& hold, const JobCheckpoint& checkpoint) {
  EtcdJobHold& held = etcd_hold(hold);
  auto fleet_of_job = fleet(co_await asio::this_coro::executor);
  const FleetKeys& keys = fleet_of_job->keys();
  const std::string bytes = encode_checkpoint_file(checkpoint);
  const std::string key = keys.checkpoint(held.job_id());
  std::string refused_by;
  // Allows one adoption per call, so the loop cannot go round forever on a revision that keeps
  // moving.
  bool adopted = false;
  for (;;) {
    std::optional<net::etcd::TxnResponse> answer;
    std::exception_ptr failure;
    bool unavailable = false;
    try {
      answer.emplace(co_await fleet_of_job->client().txn(fenced_put(keys, held, bytes)));
    } catch (const EtcdError& error) {
      fleet_of_job->note_request_error(error);
      failure = std::current_exception();
      unavailable = error.kind() == net::etcd::EtcdErrorKind::unavailable;
    }
    if (failure) {
      // Whether it went through is unknown: the next round tells.
      held.unanswered = bytes;
      // etcd blinked (an election, a member gone): again while the hold lasts.
      if (unavailable && fleet_of_job->is_valid(held.state())) {
        co_await fleet_of_job->time().sleep(RETRY_PAUSE);
        continue;
      }
      if (unavailable) {
        // Does nothing if the session has already marked the hold lost, so the reason counted
        // first stands.
        fleet_of_job->lose(held.state(), "keepalive_deadline");
        throw JobHoldLostError(
            fmt::format("Checkpoint not saved, the hold ended while etcd was unavailable: "
                        "job_id={} instance={}.",
                        held.job_id(), settings_.instance_id),
            failure);
      }
      throw CheckpointException(
          fmt::format("Failed to save checkpoint for sync job: job_id={} key={}.", held.job_id(),
                      key),
          failure);
    }
    if (answer->succeeded) {
      const auto* written = first(*answer, 0);
      held.checkpoint_revision = written ? written->mod_revision : answer->revision;
      held.unanswered.reset();
      co_return;
    }
    const auto* lock = first(*answer, 0);
    const auto* stored = first(*answer, 1);
    const bool lock_ours = lock && lock->create_revision == held.state().lock.create_revision;
    // An earlier save whose answer never came went through after all.
    if (!adopted && lock_ours && stored && held.unanswered && stored->value == *held.unanswered) {
      // Say the hold knows revision 7 and a save reached etcd as revision 9, but its answer was
      // lost. The next round compares 7, is refused, finds the stored bytes equal to `unanswered`,
      // takes over 9 and goes round once more to write the current bytes.
      held.checkpoint_revision = stored->mod_revision;
      held.unanswered.reset();
      adopted = true;
      continue;
    }
    // Names the holder only when the lock belongs to somebody else. Empty covers both a missing
    // lock and a checkpoint that changed under our own lock.
    refused_by = lock && !lock_ours ? lock->value : std::string();
    break;
  }
  if (fleet_of_job->settings().status) fleet_of_job->settings().status->save_refused();
  const std::string message = fmt::format(
      "Checkpoint save refused by etcd, the job is no longer held by this instance: job_id={} "
      "instance={} holder={}",
      held.job_id(), settings_.instance_id, refused_by.empty() ? "-" : refused_by);
  store_logger().error("{}", message);
  // Comes before the throw, so is_valid() is already false when the caller sees the error, and
  // wait_lost() can complete.
  fleet_of_job->lose(held.state(), "save_refused");
  throw JobHoldLostError(message + ".");
}

std::optional<JobCheckpoint> EtcdCheckpointStore::peek(std::string_view) const {
  return std::nullopt;
}

std::vector<std::string> EtcdCheckpointStore::offline_problems(const config::Config&) const {
  return {};
}

std::vector<CheckpointStoreProbe> EtcdCheckpointStore::connection_probes() const {
  std::vector<CheckpointStoreProbe> probes;
  // Each probe copies the settings, and probe_endpoint() takes its arguments by value, so a probe
  // can run after the store is gone and its coroutine does not depend on the closure.
  for (const auto& endpoint : settings_.etcd.endpoints)
    probes.push_back(CheckpointStoreProbe{
        .name = "endpoint=" + endpoint,
        .run = [etcd = settings_.etcd, instance = settings_.instance_id, endpoint] {
          return probe_endpoint(etcd, instance, endpoint);
        }});
  return probes;
}

}  // namespace qls::checkpoint::etcd
