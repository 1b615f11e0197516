/*
 * Keeps one etcd lease for the instance and attaches its member key and job locks to it, so that
 * they vanish together when the lease ends. acquire() registers interest in a job and starts
 * run_session() if none runs; the session grants and renews the lease and, except in one-shot
 * runs, polls members and locks. apply_view() turns each poll into an assignment, and notify()
 * wakes the acquirers to look again. Holds end through release(), or through lose() when the lease
 * or the lock is gone. The shared state has no mutex, so calls must not run concurrently with the
 * executor's handlers.
 */
#include "checkpoint/etcd/etcd_fleet.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exceptions/exceptions.hpp"
#include "utils/cancellation.hpp"
#include "utils/capture.hpp"
#include "utils/json_value.hpp"
#include "utils/logger.hpp"

namespace qls::checkpoint::etcd {

namespace asio = boost::asio;
namespace json = utils::json;
using namespace std::chrono_literals;
using net::etcd::EtcdError;
using net::etcd::EtcdErrorKind;

namespace {

const utils::Logger& fleet_logger() {
  static const utils::Logger instance = utils::get_logger("checkpoint.etcd");
  return instance;
}

// How long the session stays after the last job let go, so that a job that
// starts again at once (a reload) finds the lease still there.
constexpr auto LINGER = 500ms;
// The cause of an outage is logged again after this long.
constexpr auto UNAVAILABLE_LOG_INTERVAL = 60s;
// The longest a revocation at the end may take.
constexpr auto REVOKE_TIME = 2s;

// `op`, unless `deadline` comes first: then it is abandoned and an
// unavailable EtcdError names `what`. Cancellation passes through.
template <typename T>
asio::awaitable<T> within(asio::awaitable<T> op, Clock::duration limit, std::string_view what) {
  // The group cancels the slower side and completes only when both have ended, so `op` is not
  // still running after the return. The timer follows the real steady clock, not the time source
  // in the settings.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // Checked before the order, because a cancellation from outside ends both sides and the order
  // then says nothing about a time-out.
  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
  // `order` lists the operations as they completed, so a 1 in front means that the timer was
  // first.
  if (order[0] == 1)
    throw EtcdError(EtcdErrorKind::unavailable, 0, fmt::format("{}: no answer in time", what));
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

// Cuts by length without comparing, so the key must have been read under that prefix. The min
// keeps substr() from throwing on a shorter key.
std::string_view strip(std::string_view key, std::string_view prefix) {
  return key.substr(std::min(prefix.size(), key.size()));
}

// The member key's value: which instance it is and which jobs it runs.
std::string member_value(const std::string& instance, const std::set<std::string>& jobs) {
  json::Array list;
  for (const auto& job : jobs) list.emplace_back(job);
  return json::write(
      json::Value(json::Object{{"instance", json::Value(instance)}, {"jobs", json::Value(list)}}));
}

// A member whose value cannot be parsed yields an empty set: it still counts as a member, only
// without jobs. List entries that are not strings are skipped.
std::set<std::string> member_jobs(const std::string& value) {
  std::set<std::string> jobs;
  try {
    const json::Value parsed = json::parse(value);
    if (const json::Value* list = parsed.find("jobs"); list && list->is_array())
      for (const auto& item : list->as_array())
        if (item.is_string()) jobs.insert(item.as_string());
  } catch (const json::JsonParseError&) {
    // Not one of ours: it runs nothing we know of.
  }
  return jobs;
}

std::string member_list(const MemberJobs& members) {
  std::vector<std::string> names;
  for (const auto& [name, jobs] : members) names.push_back(name);
  return names.empty() ? "-" : fmt::format("{}", fmt::join(names, ","));
}

}  // namespace

net::etcd::EtcdClientOptions client_options(const config::EtcdStoreConfig& etcd,
                                            std::chrono::milliseconds request_timeout) {
  return net::etcd::EtcdClientOptions{.endpoints = etcd.endpoints,
                                      .ca_file = etcd.tls.ca_file,
                                      .cert_file = etcd.tls.cert_file,
                                      .key_file = etcd.tls.key_file,
                                      .username = etcd.username,
                                      .password = etcd.password,
                                      .request_timeout = request_timeout};
}

EtcdFleet::EtcdFleet(FleetSettings settings, asio::any_io_executor executor)
    : settings_(std::move(settings)),
      time_(settings_.time ? *settings_.time : utils::real_time()),
      keys_{settings_.etcd.key_prefix},
      executor_(std::move(executor)),
      session_wake_(executor_),
      changed_(std::make_shared<utils::WakeFlag>(executor_)) {
  // Each endpoint gets half of a keep-alive period before the next is tried,
  // so that a member that stopped answering costs no hold.
  const auto per_endpoint =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(period() / 2), 300ms,
                 std::chrono::milliseconds(2s));
  // A lease of 9 s has a period of 3000 ms and gives each endpoint 1500 ms; a lease of 15 s would
  // give 2500 ms, which is cut to 2 s.
  client_ = std::make_unique<net::etcd::EtcdClient>(executor_,
                                                    client_options(settings_.etcd, per_endpoint));
}

EtcdFleet::~EtcdFleet() { client_->close(); }

// A third of the lease in whole milliseconds: 15 s gives 5000 ms, 10 s gives 3333 ms.
Clock::duration EtcdFleet::period() const {
  return std::chrono::milliseconds(settings_.etcd.lease_seconds * 1000 / 3);
}

// How long before the lease's end this instance stops relying on it: a sixth of the lease, but at
// least one second. 15 s gives 2500 ms; 5 s would give 833 ms and is raised to 1 s.
Clock::duration EtcdFleet::margin() const {
  return std::max<Clock::duration>(
      1s, std::chrono::milliseconds(settings_.etcd.lease_seconds * 1000 / 6));
}

bool EtcdFleet::has_interest() const { return !jobs_.empty(); }

std::set<std::string> EtcdFleet::wanted_jobs() const {
  std::set<std::string> wanted;
  for (const auto& [job, interest] : jobs_) wanted.insert(job);
  return wanted;
}

// Each flag serves one wake-up: setting the old one frees everybody who holds a copy, and the new
// one is for those who wait from now on. So nobody has to clear it, and one waiter cannot use up
// another's wake-up.
void EtcdFleet::notify() {
  changed_->set();
  changed_ = std::make_shared<utils::WakeFlag>(executor_);
}

asio::awaitable<void> EtcdFleet::wait_for_change(Clock::duration at_most) {
  using namespace asio::experimental::awaitable_operators;
  // The copy keeps the flag alive after notify() has replaced it in changed_.
  const auto flag = changed_;
  (void)co_await (flag->wait() || time_.sleep(at_most));
}

// Meant for the session coroutine alone: the flag is cleared after the wait, so a second waiter
// could miss a wake-up. A flag set before the wait ends it at once.
asio::awaitable<void> EtcdFleet::wait_session(Clock::duration at_most) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (session_wake_.wait() || time_.sleep(at_most));
  session_wake_.clear();
}

// Publishes the complete set, so an extra call does no harm: the status keeps the time of jobs it
// already knows.
void EtcdFleet::update_held_count() {
  if (!settings_.status) return;
  std::set<std::string> held;
  for (const auto& [job, interest] : jobs_)
    if (interest.hold && !interest.hold->lost) held.insert(job);
  settings_.status->set_held_jobs(held, time_.system_now());
}

void EtcdFleet::note_request_error(const EtcdError& error) {
  if (settings_.status)
    settings_.status->request_failed(std::string(net::etcd::to_string(error.kind())));
}

// The status gets each new cause, the log only the first of an outage and then one per interval.
// unavailable_cause_ is therefore the cause last logged, and acquire() puts that one into its
// one-shot error.
void EtcdFleet::note_unavailable(const std::string& cause) {
  const auto now = time_.steady_now();
  if (settings_.status) settings_.status->set_unavailable("etcd unavailable: " + cause);
  if (unavailable_cause_ && unavailable_logged_at_ &&
      now - *unavailable_logged_at_ < UNAVAILABLE_LOG_INTERVAL)
    return;
  unavailable_cause_ = cause;
  unavailable_logged_at_ = now;
  fleet_logger().error("etcd unavailable, no job runs without its hold: instance={} error={}",
                       settings_.instance_id, cause);
}

void EtcdFleet::note_available() {
  if (settings_.status) settings_.status->set_unavailable(std::nullopt);
  if (!unavailable_cause_) return;
  unavailable_cause_.reset();
  unavailable_logged_at_.reset();
  fleet_logger().info("etcd available again: instance={}", settings_.instance_id);
}

void EtcdFleet::ensure_running() {
  if (running_) return;
  running_ = true;
  asio::co_spawn(executor_, run_session(), [self = shared_from_this()](std::exception_ptr error) {
    self->running_ = false;
    if (error && !utils::is_cancellation(error))
      fleet_logger().log(utils::LogLevel::ERROR,
                         fmt::format("etcd session ended unexpectedly: instance={} error={}",
                                     self->settings_.instance_id, exceptions::error_message(error)),
                         error);
  });
}

asio::awaitable<void> EtcdFleet::run_session() {
  auto self = shared_from_this();
  Clock::time_point next_keepalive{};
  for (;;) {
    if (!has_interest()) {
      co_await wait_session(LINGER);
      if (!has_interest()) break;
    }
    if (lease_id_ == 0) {
      if (!co_await start_lease()) {
        co_await wait_session(period());
        continue;
      }
      next_keepalive = last_renewal_ + period();
    }
    if (!settings_.one_shot) co_await poll_view();
    const auto now = time_.steady_now();
    if (next_keepalive > now) co_await wait_session(next_keepalive - now);
    // A wake-up before the renewal is due starts the round anew, which reads the view early
    // without renewing the lease early.
    if (time_.steady_now() < next_keepalive || lease_id_ == 0) continue;
    if (co_await keep_alive()) {
      next_keepalive = last_renewal_ + period();
    } else {
      // Again at once (an election ends within a second or so): each try is
      // bounded by the endpoints' time-outs.
      next_keepalive = time_.steady_now() + 100ms;
    }
  }
  co_await end_lease();
}

asio::awaitable<bool> EtcdFleet::start_lease() {
  // Taken before the request: etcd starts counting when it handles the grant, which is later, so
  // the end computed here comes before the real one.
  const auto sent = time_.steady_now();
  try {
    const net::etcd::LeaseGrant grant = co_await within(
        client_->lease_grant(settings_.etcd.lease_seconds), 2 * period(), "lease grant");
    lease_id_ = grant.id;
    last_renewal_ = sent;
    // What was learned under an earlier lease does not count under this one: the member key has to
    // be created again, and a continuous run needs a new view before it takes a job.
    member_revision_ = 0;
    announced_.reset();
    view_fresh_ = false;
    // Instances that start together could each see themselves alone and try for all the jobs.
    // Until this time acquire() takes none, except in a one-shot run.
    settled_at_ = time_.steady_now() + period();
    if (settings_.status) settings_.status->keepalive_succeeded(time_.system_now());
  } catch (const EtcdError& error) {
    note_request_error(error);
    note_unavailable(error.what());
    co_return false;
  }
  if (!settings_.one_shot) co_await announce();
  note_available();
  notify();
  co_return true;
}

asio::awaitable<void> EtcdFleet::announce() {
  const std::set<std::string> wanted = wanted_jobs();
  if (announced_ && *announced_ == wanted) co_return;
  const std::string key = keys_.member(settings_.instance_id);
  net::etcd::TxnRequest txn;
  // Created when absent; afterwards only our own key (same create revision)
  // is written again.
  txn.compare.push_back({.key = key,
                         .target = net::etcd::Compare::Target::create_revision,
                         .number = member_revision_});
  txn.success.push_back(net::etcd::PutRequest{
      .key = key, .value = member_value(settings_.instance_id, wanted), .lease = lease_id_});
  txn.success.push_back(net::etcd::RangeRequest{.key = key});
  txn.failure.push_back(net::etcd::RangeRequest{.key = key});
  try {
    const auto answer = co_await within(client_->txn(std::move(txn)), period(), "member key");
    if (!answer.succeeded) {
      const auto& kvs =
          answer.ranges.empty() ? std::vector<net::etcd::KeyValue>{} : answer.ranges.front().kvs;
      // The compare can fail on our own key when the first write went through but its answer was
      // lost; the lease id shows it. Taking over the create revision lets the next call update the
      // key, and announced_ is left unchanged so that it does.
      if (!kvs.empty() && kvs.front().lease == lease_id_) {
        member_revision_ = kvs.front().create_revision;  // ours after all (an earlier answer lost)
      } else if (member_revision_ == 0) {
        fleet_logger().error(
            "Another instance is registered in etcd with this instance id, waiting for it to "
            "leave: instance={}",
            settings_.instance_id);
      } else {
        member_revision_ = 0;  // our key went away: create it again
      }
      co_return;
    }
    const bool first = member_revision_ == 0;
    if (!answer.ranges.empty() && !answer.ranges.front().kvs.empty())
      member_revision_ = answer.ranges.front().kvs.front().create_revision;
    announced_ = wanted;
    if (first)
      fleet_logger().info("Fleet member registered in etcd: instance={} lease_seconds={} jobs={}",
                          settings_.instance_id, settings_.etcd.lease_seconds, wanted.size());
  } catch (const EtcdError& error) {
    note_request_error(error);
  }
}

asio::awaitable<bool> EtcdFleet::keep_alive() {
  const auto lease = std::chrono::seconds(settings_.etcd.lease_seconds);
  const auto sent = time_.steady_now();
  // With a 15 s lease, `soft` is 12.5 s and `hard` 14.75 s after the last renewal was sent. A try
  // that fails past `soft` ends the holds; `hard` only bounds how long the request may take, with
  // at least 100 ms allowed.
  const auto soft = last_renewal_ + lease - margin();
  const auto hard = last_renewal_ + lease - 250ms;
  try {
    const std::int64_t ttl =
        co_await within(client_->lease_keepalive(lease_id_),
                        std::max<Clock::duration>(hard - sent, 100ms), "lease keep-alive");
    // etcd answers for an expired lease with a ttl of 0 and not with an error. The lock keys are
    // gone by then, so the holds end at once, whatever the local deadlines say.
    if (ttl > 0) {
      last_renewal_ = sent;
      if (settings_.status) settings_.status->keepalive_succeeded(time_.system_now());
      note_available();
      co_return true;
    }
    fleet_logger().error("Fleet lease expired in etcd: instance={}", settings_.instance_id);
    lose_all("lease_expired", "the lease expired in etcd");
    drop_lease();
    co_return false;
  } catch (const EtcdError& error) {
    note_request_error(error);
    const auto now = time_.steady_now();
    fleet_logger().debug("etcd keep-alive failed: instance={} error={}", settings_.instance_id,
                         error.what());
    // Holds end at the soft deadline: the lease may still be alive in etcd,
    // but this instance can no longer tell.
    if (now >= soft) {
      note_unavailable(error.what());
      lose_all("keepalive_deadline", error.what());
    }
    // Past the lease itself, etcd has let it go too.
    if (now >= last_renewal_ + lease) drop_lease();
  }
  co_return false;
}

// Forgets what belonged to the lease but does not mark holds lost; keep_alive() calls lose_all()
// before it. A hold from the dropped lease fails is_valid() in any case, since its lease id no
// longer matches.
void EtcdFleet::drop_lease() {
  lease_id_ = 0;
  member_revision_ = 0;
  announced_.reset();
  view_fresh_ = false;
  members_.clear();
  view_holds_.clear();
  assignment_.clear();
  notify();
}

asio::awaitable<void> EtcdFleet::poll_view() {
  if (lease_id_ == 0) co_return;
  co_await announce();
  // A transaction without compares succeeds, so this is one read of both prefixes at a single
  // revision. Two separate reads could pair the members of one moment with the locks of another.
  net::etcd::TxnRequest txn;
  txn.success.push_back(net::etcd::RangeRequest{
      .key = keys_.members(), .range_end = net::etcd::prefix_range_end(keys_.members())});
  txn.success.push_back(net::etcd::RangeRequest{
      .key = keys_.holds(), .range_end = net::etcd::prefix_range_end(keys_.holds())});
  try {
    const auto answer = co_await within(client_->txn(std::move(txn)), period(), "fleet view");
    if (answer.ranges.size() != 2)
      throw EtcdError(EtcdErrorKind::request, 0, "fleet view: short answer");
    MemberJobs members;
    for (const auto& kv : answer.ranges[0].kvs)
      members.emplace(std::string(strip(kv.key, keys_.members())), member_jobs(kv.value));
    std::map<std::string, ViewHold> holds;
    for (const auto& kv : answer.ranges[1].kvs)
      holds.emplace(std::string(strip(kv.key, keys_.holds())),
                    ViewHold{kv.value, kv.lease, kv.create_revision});
    apply_view(std::move(members), std::move(holds), answer.revision);
  } catch (const EtcdError& error) {
    note_request_error(error);
    // Continuous acquirers take nothing until a poll succeeds again. Holds already taken are not
    // affected.
    view_fresh_ = false;
  }
}

// Finds lock keys with our name and present lease but no live hold behind them, as after a lock
// transaction whose answer was lost, or a hold that ended while its key stayed. Keys under another
// lease are left to expire with it.
bool EtcdFleet::is_stale(const std::string& job_id, const ViewHold& held) const {
  if (held.holder != settings_.instance_id || held.lease != lease_id_ || lease_id_ == 0)
    return false;
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return true;
  // The key may be the one try_lock() is creating right now, whose revision is not stored in a
  // hold yet.
  if (it->second.acquiring) return false;
  const auto& hold = it->second.hold;
  return !hold || hold->lost || hold->lock.create_revision != held.create_revision;
}

void EtcdFleet::apply_view(MemberJobs members, std::map<std::string, ViewHold> holds,
                           std::int64_t revision) {
  // Until our own key is there, count ourselves in as we announce ourselves.
  if (member_revision_ != 0) members[settings_.instance_id] = wanted_jobs();
  if (member_list(members) != member_list(members_))
    fleet_logger().info("Fleet members: instance={} members={}", settings_.instance_id,
                        member_list(members));
  members_ = std::move(members);
  view_holds_ = std::move(holds);
  view_fresh_ = true;
  assignment_ = assign_jobs(members_);
  const auto now = time_.steady_now();
  for (auto& [job, interest] : jobs_) {
    const auto held = view_holds_.find(job);
    if (held == view_holds_.end()) {
      // Starts the clock for the fallback in may_take() at the first view without a lock. Later
      // views leave it running, and a view with a lock resets it.
      if (!interest.unheld_since) interest.unheld_since = now;
    } else {
      interest.unheld_since.reset();
    }
    const auto& hold = interest.hold;
    if (!hold || hold->lost) continue;
    // A lock created after this view was read is not in it yet.
    if (hold->lock.create_revision <= revision &&
        (held == view_holds_.end() || held->second.create_revision != hold->lock.create_revision)) {
      // For example, a lock created at revision 120 may be missing from a view of revision 118 and
      // still be there; if a view of revision 125 lacks it, it was deleted or replaced.
      lose(*hold, "lock_gone",
           held == view_holds_.end() ? "its lock key is gone"
                                     : fmt::format("the job is held by {}", held->second.holder));
      continue;
    }
    const auto owner = assignment_.find(job);
    if (owner != assignment_.end() && owner->second != settings_.instance_id &&
        !hold->release_flag.is_set()) {
      // Only a request: the hold stays valid and its key stays in etcd until release() runs, and
      // the new owner does not try while its view shows the lock. release_to is set first because
      // it is read once the flag is set.
      hold->release_to = owner->second;
      hold->release_flag.set();
      fleet_logger().info(
          "Sync job hold asked back, let go at the next safe point: job_id={} instance={} to={}",
          job, settings_.instance_id, owner->second);
    }
  }
  for (const auto& [job, held] : view_holds_)
    if (is_stale(job, held)) delete_lock(job, held.create_revision);
  update_held_count();
  notify();
}

bool EtcdFleet::may_take(const std::string& job_id) const {
  if (settings_.one_shot) return true;
  if (view_holds_.contains(job_id)) return false;
  if (const auto owner = assignment_.find(job_id);
      owner != assignment_.end() && owner->second == settings_.instance_id)
    return true;
  // Nobody took it for three lease periods (its instance may not run it).
  const auto it = jobs_.find(job_id);
  // With a 15 s lease, any instance that wants the job may try after 45 s without a lock. Several
  // may do so at once; the transaction in try_lock() lets one of them through.
  return it != jobs_.end() && it->second.unheld_since &&
         time_.steady_now() - *it->second.unheld_since >=
             3 * std::chrono::seconds(settings_.etcd.lease_seconds);
}

asio::awaitable<std::optional<HeldLock>> EtcdFleet::try_lock(const std::string& job_id,
                                                             std::string& holder) {
  const std::string key = keys_.hold(job_id);
  // Copied because lease_id_ can change while the transaction is under way; acquire() compares the
  // two afterwards.
  const std::int64_t lease = lease_id_;
  net::etcd::TxnRequest txn;
  txn.compare.push_back(
      {.key = key, .target = net::etcd::Compare::Target::create_revision, .number = 0});
  txn.success.push_back(
      net::etcd::PutRequest{.key = key, .value = settings_.instance_id, .lease = lease});
  txn.failure.push_back(net::etcd::RangeRequest{.key = key});
  const auto answer =
      co_await within(client_->txn(std::move(txn)), 2 * period(), "hold transaction");
  // The key was created by this very transaction, so the transaction's revision is the key's
  // create revision. Saves and the deletion of the lock are later fenced with it.
  if (answer.succeeded) co_return HeldLock{lease, answer.revision};
  if (!answer.ranges.empty() && !answer.ranges.front().kvs.empty())
    holder = answer.ranges.front().kvs.front().value;
  co_return std::nullopt;
}

asio::awaitable<std::shared_ptr<HoldState>> EtcdFleet::acquire(std::string job_id) {
  auto self = shared_from_this();
  const bool first_interest = jobs_.empty();
  JobInterest& interest = jobs_[job_id];
  // The count keeps release() and other waiters from erasing the entry while this coroutine uses
  // its reference across the waits.
  ++interest.waiting;
  ensure_running();
  if (first_interest) session_wake_.set();
  // Runs on every way out, cancellation included. After a success the hold keeps the entry;
  // otherwise the last waiter removes it, and the job drops out of wanted_jobs().
  struct Leave {
    EtcdFleet& fleet;
    const std::string& job;
    ~Leave() {
      const auto it = fleet.jobs_.find(job);
      if (it == fleet.jobs_.end()) return;
      --it->second.waiting;
      if (it->second.waiting == 0 && !it->second.hold) fleet.jobs_.erase(it);
      if (fleet.jobs_.empty()) fleet.session_wake_.set();
    }
  } leave{*this, job_id};

  const auto started = time_.steady_now();
  for (;;) {
    // A hold is taken only on a lease that this instance knows to be alive
    // (its last keep-alive recent enough), on a fresh view once others had
    // time to join.
    const bool ready =
        lease_fresh() && (settings_.one_shot || (view_fresh_ && time_.steady_now() >= settled_at_));
    if (ready && !interest.acquiring && !interest.hold && may_take(job_id)) {
      // Set while etcd is asked: other waiters for the same job hold back, and is_stale() leaves
      // the new key alone. The call is captured so that the flag is reset on errors too; left set,
      // it would block later tries.
      interest.acquiring = true;
      std::string holder;
      utils::Captured<std::optional<HeldLock>> lock =
          co_await utils::capture(try_lock(job_id, holder));
      interest.acquiring = false;
      if (lock.error) {
        if (utils::is_cancellation(lock.error)) std::rethrow_exception(lock.error);
        try {
          std::rethrow_exception(lock.error);
        } catch (const EtcdError& error) {
          note_request_error(error);
          if (settings_.one_shot)
            throw exceptions::CheckpointException(fmt::format(
                "Cannot take the sync job's hold in etcd: job_id={} instance={} error={}", job_id,
                settings_.instance_id, error.what()));
        }
      } else if (*lock.value && lease_id_ == (*lock.value)->lease_id) {
        // Reached only if the session still has the lease the lock was written under. A lock on a
        // former lease goes away with that lease.
        auto state = std::make_shared<HoldState>(job_id, **lock.value, executor_);
        interest.hold = state;
        interest.unheld_since.reset();
        if (settings_.status) settings_.status->hold_acquired();
        update_held_count();
        fleet_logger().info("Sync job hold taken: job_id={} instance={}", job_id,
                            settings_.instance_id);
        co_return state;
      } else if (settings_.one_shot) {
        throw exceptions::CheckpointException(
            fmt::format("Sync job is already running: job_id={} instance={} holder={}", job_id,
                        settings_.instance_id, holder.empty() ? "-" : holder));
      }
    }
    // A one-shot run gives up when it has no lease after one lease time, for example 15 s. A
    // continuous run goes on waiting.
    if (settings_.one_shot && lease_id_ == 0 &&
        time_.steady_now() - started >= std::chrono::seconds(settings_.etcd.lease_seconds))
      throw exceptions::CheckpointException(fmt::format(
          "Cannot take the sync job's hold, etcd is unavailable: job_id={} instance={} error={}",
          job_id, settings_.instance_id, unavailable_cause_.value_or("no lease")));
    // The time limit is needed because some conditions change without a notify(), such as
    // settled_at_ passing.
    co_await wait_for_change(settings_.one_shot ? Clock::duration(200ms) : period());
  }
}

void EtcdFleet::release(const std::shared_ptr<HoldState>& hold) {
  const auto it = jobs_.find(hold->job_id);
  if (it != jobs_.end() && it->second.hold == hold) {
    it->second.hold.reset();
    if (it->second.waiting == 0) jobs_.erase(it);
  }
  // A hold that was lost earlier has already been counted and signalled by lose(). If its key
  // still exists, the next view finds it stale, or it ends with the lease.
  if (!hold->lost) {
    const bool handed_over = hold->release_flag.is_set();
    // Invalid before the deletion is sent, so is_valid() does not report true while the key may
    // already be gone.
    hold->lost = true;
    hold->lost_flag.set();
    if (handed_over) {
      fleet_logger().info("Sync job hold handed over: job_id={} instance={} to={}", hold->job_id,
                          settings_.instance_id, hold->release_to);
    } else {
      fleet_logger().info("Sync job hold released: job_id={} instance={}", hold->job_id,
                          settings_.instance_id);
    }
    // An orderly end is counted among the losses too; the reason tells it apart.
    if (settings_.status) settings_.status->hold_lost(handed_over ? "handed_over" : "released");
    if (hold->lock.lease_id == lease_id_ && lease_id_ != 0)
      delete_lock(hold->job_id, hold->lock.create_revision);
  }
  update_held_count();
  if (jobs_.empty()) session_wake_.set();
  notify();
}

void EtcdFleet::delete_lock(const std::string& job_id, std::int64_t create_revision) {
  // One deletion per job at a time. Without this, each view read before etcd answers would start
  // another.
  if (!deleting_.insert(job_id).second) return;
  const std::string key = keys_.hold(job_id);
  // Captures nothing: the lambda object is gone when the coroutine resumes, while its parameters
  // live in the coroutine's frame. The shared pointer keeps the fleet alive until the deletion is
  // over.
  auto task = [](std::shared_ptr<EtcdFleet> self, std::string job, std::string lock_key,
                 std::int64_t revision) -> asio::awaitable<void> {
    net::etcd::TxnRequest txn;
    // Deletes this one lock only: if the job has been taken again since, the create revision
    // differs and the new key stays.
    txn.compare.push_back({.key = lock_key,
                           .target = net::etcd::Compare::Target::create_revision,
                           .number = revision});
    txn.success.push_back(net::etcd::DeleteRangeRequest{.key = lock_key});
    const std::exception_ptr failure =
        co_await utils::capture([](std::shared_ptr<EtcdFleet> fleet,
                                   net::etcd::TxnRequest request) -> asio::awaitable<void> {
          (void)co_await within(fleet->client_->txn(std::move(request)), 2 * fleet->period(),
                                "hold release");
        }(self, std::move(txn)));
    self->deleting_.erase(job);
    if (failure) {
      // The next view finds the key again while it is ours, and tries again.
      try {
        std::rethrow_exception(failure);
      } catch (const EtcdError& error) {
        self->note_request_error(error);
      } catch (...) {
      }
    }
    self->notify();
  };
  asio::co_spawn(executor_, task(shared_from_this(), job_id, key, create_revision),
                 [](std::exception_ptr) {});
}

bool EtcdFleet::lease_fresh() const noexcept {
  return lease_id_ != 0 &&
         time_.steady_now() <
             last_renewal_ + std::chrono::seconds(settings_.etcd.lease_seconds) - margin();
}

// Can turn false before lose() has run, for example between the soft deadline and the next failed
// keep-alive, so code about to act on a hold should ask here and not rely on the lost flag alone.
bool EtcdFleet::is_valid(const HoldState& hold) const noexcept {
  return !hold.lost && hold.lock.lease_id == lease_id_ && lease_fresh();
}

// Works once per hold, so the first reason is the one counted. The lost hold stays in jobs_ until
// its owner releases it, which keeps acquire() from taking the job again while the old run is
// still ending.
void EtcdFleet::lose(HoldState& hold, const std::string& reason, const std::string& detail) {
  if (hold.lost) return;
  hold.lost = true;
  hold.lost_flag.set();
  if (settings_.status) settings_.status->hold_lost(reason);
  fleet_logger().error("Sync job hold lost: job_id={} instance={} reason={}{}{}", hold.job_id,
                       settings_.instance_id, reason, detail.empty() ? "" : " error=", detail);
  update_held_count();
}

void EtcdFleet::lose_all(const std::string& reason, const std::string& detail) {
  for (auto& [job, interest] : jobs_)
    if (interest.hold) lose(*interest.hold, reason, detail);
  notify();
}

// An empty result means either that nobody holds the job or that the lookup failed, so it cannot
// prove that the job is free.
asio::awaitable<std::string> EtcdFleet::current_holder(const std::string& job_id) {
  try {
    net::etcd::RangeRequest read{.key = keys_.hold(job_id)};
    const auto answer = co_await within(client_->range(std::move(read)), period(), "hold lookup");
    if (!answer.kvs.empty()) co_return answer.kvs.front().value;
  } catch (const EtcdError& error) {
    note_request_error(error);
  }
  co_return std::string();
}

asio::awaitable<void> EtcdFleet::end_lease() {
  if (lease_id_ == 0) co_return;
  const std::int64_t lease = lease_id_;
  // Cleared before the request, with the id kept in a local: while the revocation is pending,
  // lease_fresh() is false and no job is taken on a lease about to vanish.
  drop_lease();
  try {
    // within() hands back a value, hence the wrapper that returns a bool. Revoking the lease also
    // deletes the keys attached to it, so other instances need not wait for it to expire.
    co_await within(
        [](net::etcd::EtcdClient& client, std::int64_t id) -> asio::awaitable<bool> {
          co_await client.lease_revoke(id);
          co_return true;
        }(*client_, lease),
        REVOKE_TIME, "lease revocation");
    fleet_logger().info("Fleet member left etcd: instance={}", settings_.instance_id);
  } catch (const EtcdError& error) {
    note_request_error(error);
    fleet_logger().warning("Fleet lease not revoked, it expires by itself: instance={} error={}",
                           settings_.instance_id, error.what());
  }
}

}  // namespace qls::checkpoint::etcd
