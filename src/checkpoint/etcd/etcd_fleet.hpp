// One instance's part in a fleet that shares its jobs through etcd: its
// lease (kept alive every third of the lease), its member key, the view of
// the live members and of who holds which job (read every third of the
// lease), and the jobs' lock keys, each created in a transaction and bound to
// the lease. The store (etcd_checkpoint_store.hpp) builds its holds on it.
// Logs to "quvelalogsync.checkpoint.etcd". Used on the loop's thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_store_status.hpp"
#include "checkpoint/etcd/job_assignment.hpp"
#include "config/model/config.hpp"
#include "net/etcd/etcd_client.hpp"
#include "utils/time_source.hpp"
#include "utils/wake_flag.hpp"

namespace qls::checkpoint::etcd {

using Clock = std::chrono::steady_clock;

// Where everything lives under the prefix.
struct FleetKeys {
  std::string prefix;
  std::string members() const { return prefix + "members/"; }
  std::string member(std::string_view id) const { return members() + std::string(id); }
  std::string holds() const { return prefix + "holds/"; }
  std::string hold(std::string_view job) const { return holds() + std::string(job); }
  std::string checkpoint(std::string_view job) const {
    return prefix + "checkpoints/" + std::string(job);
  }
  std::string probe(std::string_view id) const { return prefix + "probes/" + std::string(id); }
};

struct FleetSettings {
  config::EtcdStoreConfig etcd;
  std::string instance_id;
  // A one-shot run takes free jobs at once and never registers as a member
  // (the fleet does not hand it jobs).
  bool one_shot = false;
  CheckpointStoreStatus* status = nullptr;  // may be null
  // Clocks and waits; null: utils::real_time(). (Requests' own time-outs run
  // on the loop's timers: etcd's lease is real time.)
  utils::TimeSource* time = nullptr;
};

// The client options for these settings: `request_timeout` per endpoint.
net::etcd::EtcdClientOptions client_options(const config::EtcdStoreConfig& etcd,
                                            std::chrono::milliseconds request_timeout);

// A lock key this instance created for a job.
struct HeldLock {
  std::int64_t lease_id = 0;
  std::int64_t create_revision = 0;
};

class EtcdFleet;

// The fleet's side of one hold: what the store's JobHold reads and waits on.
class HoldState {
 public:
  HoldState(std::string job_id, HeldLock lock, const boost::asio::any_io_executor& executor)
      : job_id(std::move(job_id)), lock(lock), lost_flag(executor), release_flag(executor) {}

  const std::string job_id;
  const HeldLock lock;
  bool lost = false;
  utils::WakeFlag lost_flag;     // raised once lost
  utils::WakeFlag release_flag;  // raised when the fleet wants the job elsewhere
  std::string release_to;        // the instance it should go to
};

class EtcdFleet : public std::enable_shared_from_this<EtcdFleet> {
 public:
  EtcdFleet(FleetSettings settings, boost::asio::any_io_executor executor);
  ~EtcdFleet();

  const FleetSettings& settings() const noexcept { return settings_; }
  const FleetKeys& keys() const noexcept { return keys_; }
  net::etcd::EtcdClient& client() noexcept { return *client_; }
  utils::TimeSource& time() noexcept { return time_; }

  // Waits until this instance may hold the job and holds it: its lease is
  // alive, the job is assigned to it (or has had no holder for three lease
  // periods) and its lock key was created. One-shot: fails at once with
  // exceptions::CheckpointException when another instance holds the job, or
  // when etcd cannot be used within one lease period. Cancellation passes
  // through (nothing is left held).
  boost::asio::awaitable<std::shared_ptr<HoldState>> acquire(std::string job_id);

  // Lets go of a hold: its lock key is deleted (when it is still this
  // instance's) in the background; a handover is logged as one.
  void release(const std::shared_ptr<HoldState>& hold);

  // Whether the hold is still this instance's as far as this instance can
  // tell: not lost, its lease the current one, and the last keep-alive recent
  // enough (lease minus a safety margin).
  bool is_valid(const HoldState& hold) const noexcept;

  // Marks the hold lost (its waiters wake), logged with `reason`; idempotent.
  void lose(HoldState& hold, const std::string& reason, const std::string& detail = {});

  // Records a request failure for the metrics.
  void note_request_error(const net::etcd::EtcdError& error);

  // The holder of the job's lock key now ("" when there is none), read from
  // etcd; for messages.
  boost::asio::awaitable<std::string> current_holder(const std::string& job_id);

 private:
  struct JobInterest {
    int waiting = 0;  // acquire() calls in progress
    std::shared_ptr<HoldState> hold;
    bool acquiring = false;  // a lock transaction in flight
    std::optional<Clock::time_point> unheld_since;
  };
  struct ViewHold {
    std::string holder;
    std::int64_t lease = 0;
    std::int64_t create_revision = 0;
  };

  void ensure_running();
  // Whether a lock in the view is ours but no live hold of ours stands for it.
  bool is_stale(const std::string& job_id, const ViewHold& held) const;
  boost::asio::awaitable<void> run_session();
  boost::asio::awaitable<bool> start_lease();
  boost::asio::awaitable<bool> keep_alive();
  boost::asio::awaitable<void> announce();
  boost::asio::awaitable<void> poll_view();
  boost::asio::awaitable<void> end_lease();
  void drop_lease();
  void apply_view(MemberJobs members, std::map<std::string, ViewHold> holds, std::int64_t revision);
  void delete_lock(const std::string& job_id, std::int64_t create_revision);
  std::set<std::string> wanted_jobs() const;
  boost::asio::awaitable<void> wait_session(Clock::duration at_most);
  void lose_all(const std::string& reason, const std::string& detail);
  void clean_up_stale_locks(const std::map<std::string, ViewHold>& holds);
  bool may_take(const std::string& job_id) const;
  boost::asio::awaitable<std::optional<HeldLock>> try_lock(const std::string& job_id,
                                                           std::string& holder);
  void note_unavailable(const std::string& cause);
  void note_available();
  void notify();
  boost::asio::awaitable<void> wait_for_change(Clock::duration at_most);
  bool has_interest() const;
  // A lease is held and its last keep-alive is recent enough.
  bool lease_fresh() const noexcept;
  void update_held_count();
  Clock::duration period() const;
  Clock::duration margin() const;

  FleetSettings settings_;
  utils::TimeSource& time_;
  FleetKeys keys_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<net::etcd::EtcdClient> client_;
  bool running_ = false;
  utils::WakeFlag session_wake_;

  // The lease: 0 while none is held.
  std::int64_t lease_id_ = 0;
  Clock::time_point last_renewal_{};  // when the last successful grant or keep-alive was sent
  Clock::time_point settled_at_{};    // holds are taken from here on (others had time to join)
  std::int64_t member_revision_ = 0;  // our member key's create revision; 0: none
  std::optional<std::set<std::string>> announced_;  // the jobs our member key lists
  bool view_fresh_ = false;
  MemberJobs members_;
  std::set<std::string> deleting_;  // lock keys being deleted
  std::map<std::string, ViewHold> view_holds_;
  std::map<std::string, std::string> assignment_;

  std::map<std::string, JobInterest, std::less<>> jobs_;
  std::shared_ptr<utils::WakeFlag> changed_;

  std::optional<std::string> unavailable_cause_;
  std::optional<Clock::time_point> unavailable_logged_at_;
};

}  // namespace qls::checkpoint::etcd
