#include "sync/app_runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client/quvela_admin_api_client.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/cancellation.hpp"
#include "utils/capture.hpp"
#include "utils/logger.hpp"
#include "utils/wake_flag.hpp"

namespace qls::sync {

namespace {

namespace asio = boost::asio;

constexpr std::size_t MAX_FORMAT_THREADS = 8;

const utils::Logger& logger() { return app_runner_logger(); }

// The Admin API a job reads through: its account's client (or the caller's
// page source) and settings.
struct JobAccount {
  api_client::LogPageSource& page_source;
  const config::QuvelaConfig& quvela;
};

// What every job task of one run shares.
struct RunContext {
  std::function<JobAccount(const config::SyncJobsConfig&)> account_of;
  checkpoint::CheckpointStore& store;
  boost::asio::any_io_executor format_executor;  // worker pool for formatting; empty: the loop
  std::size_t queue_max_size;
  utils::TimeSource& time;
  RunStatistics& statistics;
  PageBodyBudget* page_budget;
  std::function<void()> on_started;  // may be empty
};

void _log_job_failure(std::string_view message, const config::SyncJobsConfig& job,
                      const std::exception_ptr& error) {
  logger().log_error(
      utils::LogLevel::ERROR,
      fmt::format("{}: job_id={} error_type={} error={}", message, job.id,
                  exceptions::error_type_name(error), exceptions::error_message(error)),
      error, logger().is_debug_enabled());
}

void _log_checkpoint_startup_failure(const config::SyncJobsConfig& job,
                                     const std::exception_ptr& error) {
  logger().log_error(
      utils::LogLevel::ERROR,
      fmt::format("Sync job checkpoint startup failed: job_id={} retry_after_seconds={} "
                  "error_type={} error={}",
                  job.id, job.interval, exceptions::error_type_name(error),
                  exceptions::error_message(error)),
      error, logger().is_debug_enabled());
}

bool is_checkpoint_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::CheckpointException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Where the first cycle of a freshly built pipeline starts reading each
// endpoint type, for the progress shown of it: the job's from_datetime for a
// type without a saved cursor.
void note_start_points(const config::SyncJobsConfig& job,
                       const checkpoint::CheckpointCursorProvider& cursors,
                       JobStatistics& statistics) {
  for (const auto& endpoint : job.quvela_endpoints) {
    std::optional<siem::EventTime> start;
    if (job.from_datetime && !cursors.get_endpoint_cursor(endpoint.type))
      start = siem::EventTime(job.from_datetime->local_instant());
    statistics.set_start_point(endpoint.type, start);
  }
}

// Runs the job's cycles. On every way out it first waits for a cursor save
// whose wait was cut short, so that the caller lets go of the job's hold only
// once nothing writes the job's checkpoint any more.
asio::awaitable<JobRunEnd> run_pipeline(const config::SyncJobsConfig& job, JobPipeline& pipeline,
                                        const RunContext& context, JobStatistics& statistics,
                                        SyncMode sync_mode, const checkpoint::JobHold& hold,
                                        SafePointStop& stop) {
  note_start_points(job, *pipeline.cursor_manager, statistics);
  const JobRunOptions options{.queue_max_size = context.queue_max_size,
                              .time = &context.time,
                              .stop = &stop,
                              .budget = context.page_budget,
                              .hold = &hold};
  utils::Captured<JobRunEnd> outcome;
  if (sync_mode == SyncMode::ONCE) {
    outcome.error = co_await utils::capture(
        run_sync_job_once(job, *pipeline.producer, *pipeline.consumer, statistics, options));
    outcome.value = JobRunEnd::FINISHED;
  } else {
    outcome = co_await utils::capture(run_sync_job_continuously(
        job, *pipeline.producer, *pipeline.consumer, statistics, options));
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await pipeline.consumer->wait_for_pending_save();
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return *outcome.value;
}

// Returns once the hold is lost. A stop request (`stop`, when given) or the
// store's request to let go, whichever comes first, is passed on to
// `let_go` on the way.
asio::awaitable<void> watch_hold(checkpoint::JobHold& hold, SafePointStop* stop,
                                 SafePointStop& let_go) {
  using namespace asio::experimental::awaitable_operators;
  if (stop) {
    const auto first = co_await (hold.wait_lost() || hold.wait_release_requested() || stop->wait());
    if (first.index() == 0) co_return;
  } else {
    const auto first = co_await (hold.wait_lost() || hold.wait_release_requested());
    if (first.index() == 0) co_return;
  }
  let_go.request();
  co_await hold.wait_lost();
}

// Runs the pipeline while the hold lasts: a lost hold stops the job at once
// (HOLD_LOST; a one-shot job fails with exceptions::JobHoldLostError), the
// store's request to let go stops it at its next safe point, like `stop`.
asio::awaitable<JobRunEnd> run_held(const config::SyncJobsConfig& job, JobPipeline& pipeline,
                                    const RunContext& context, JobStatistics& statistics,
                                    SyncMode sync_mode, checkpoint::JobHold& hold,
                                    SafePointStop* stop) {
  auto executor = co_await asio::this_coro::executor;
  SafePointStop let_go(executor);
  // The first task to end cancels the other; the wait ends once both have.
  auto [order, job_error, job_end, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         run_pipeline(job, pipeline, context, statistics, sync_mode, hold, let_go),
                         asio::deferred),
          asio::co_spawn(executor, watch_hold(hold, stop, let_go), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
  if (order[0] == 1 && !watch_error) {
    logger().error("Sync job stopped, its hold is lost: job_id={}", job.id);
    if (sync_mode == SyncMode::ONCE)
      throw exceptions::JobHoldLostError(fmt::format("Sync job hold was lost: job_id={}.", job.id));
    co_return JobRunEnd::HOLD_LOST;
  }
  if (job_error) std::rethrow_exception(job_error);
  co_return job_end;
}

// Takes the job's hold and builds its pipeline under it.
asio::awaitable<void> start_job(const config::SyncJobsConfig& job, const RunContext& context,
                                std::unique_ptr<checkpoint::JobHold>& hold,
                                std::optional<JobPipeline>& pipeline) {
  hold = co_await context.store.acquire_hold(job.id, job.checkpoint_enabled);
  // The job counts as started from here on (a continuous job: already).
  JobStatistics& statistics = context.statistics.job(job.id, context.time.system_now());
  const JobAccount account = context.account_of(job);
  const PipelineDependencies dependencies{.page_source = account.page_source,
                                          .quvela = account.quvela,
                                          .store = context.store,
                                          .format_executor = context.format_executor,
                                          .time = context.time};
  pipeline.emplace(co_await create_job_pipeline(job, dependencies, *hold, statistics));
}

asio::awaitable<void> _run_sync_job_once(const config::SyncJobsConfig& job,
                                         const RunContext& context) {
  std::unique_ptr<checkpoint::JobHold> hold;
  std::optional<JobPipeline> pipeline;  // ends before the hold
  co_await start_job(job, context, hold, pipeline);
  (void)co_await run_held(job, *pipeline, context,
                          context.statistics.job(job.id, context.time.system_now()), SyncMode::ONCE,
                          *hold, nullptr);
}

// The job's error as its result, or null; only the cancellation is thrown.
asio::awaitable<std::exception_ptr> _run_sync_job_once_capturing_error(
    const config::SyncJobsConfig& job, const RunContext& context) {
  std::exception_ptr error = co_await utils::capture(_run_sync_job_once(job, context));
  if (error && utils::is_cancellation(error)) std::rethrow_exception(error);
  co_return error;
}

// With `stop`, returns once a request met the job at a safe point (between
// batches, in its pause, or waiting to retry its start-up). A job whose hold
// was lost, or that let go of it at the store's request, takes it again.
asio::awaitable<void> _run_sync_job_continuously(const config::SyncJobsConfig& job,
                                                 const RunContext& context,
                                                 SafePointStop* stop = nullptr) {
  // The job counts as started from here on.
  JobStatistics& statistics = context.statistics.job(job.id, context.time.system_now());
  for (;;) {
    std::exception_ptr startup_failure;
    {
      std::unique_ptr<checkpoint::JobHold> hold;
      std::optional<JobPipeline> pipeline;  // ends before the hold
      startup_failure = co_await utils::capture(start_job(job, context, hold, pipeline));
      if (startup_failure && !is_checkpoint_error(startup_failure))
        std::rethrow_exception(startup_failure);
      if (!startup_failure) {
        const JobRunEnd end = co_await run_held(job, *pipeline, context, statistics,
                                                SyncMode::CONTINUOUS, *hold, stop);
        if (stop && stop->requested()) co_return;
        if (end == JobRunEnd::AT_SAFE_POINT)
          logger().info("Sync job let go of its hold at a safe point: job_id={}", job.id);
        continue;
      }
    }
    _log_checkpoint_startup_failure(job, startup_failure);
    co_await pause_unless_stopped(context.time, std::chrono::seconds(job.interval), stop);
    if (stop && stop->requested()) co_return;
  }
}

asio::awaitable<void> _run_once(const std::vector<config::SyncJobsConfig>& jobs,
                                const RunContext& context) {
  auto executor = co_await asio::this_coro::executor;
  using Task = decltype(asio::co_spawn(
      executor, _run_sync_job_once_capturing_error(jobs.front(), context), asio::deferred));
  std::vector<Task> tasks;
  for (const config::SyncJobsConfig& job : jobs)
    tasks.push_back(
        asio::co_spawn(executor, _run_sync_job_once_capturing_error(job, context), asio::deferred));
  logger().info("One-shot synchronization started: sync_jobs={}", tasks.size());
  if (context.on_started) context.on_started();

  // Cancelling the wait cancels every task and completes once all have ended.
  auto [order, exceptions, errors] =
      co_await asio::experimental::make_parallel_group(std::move(tasks))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();

  std::vector<std::string> failed_job_ids;
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    std::exception_ptr error = exceptions[index] ? exceptions[index] : errors[index];
    if (error) {
      failed_job_ids.push_back(jobs[index].id);
      _log_job_failure("One-shot sync job failed", jobs[index], error);
    } else {
      logger().info("One-shot sync job finished: job_id={}", jobs[index].id);
    }
  }
  if (!failed_job_ids.empty()) throw exceptions::SyncRunError(std::move(failed_job_ids));
  logger().info("One-shot synchronization finished: sync_jobs={}", jobs.size());
}

// Wakes the supervisor of a run with configuration updates: notify() is
// remembered until the next wait() returns.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : flag_(executor) {}
  void notify() { flag_.set(); }
  // Cancellation passes through.
  asio::awaitable<void> wait() {
    co_await flag_.wait();
    flag_.clear();
  }

 private:
  utils::WakeFlag flag_;
};

// A configuration and what its jobs share (one Admin API client per account
// its jobs read, under the account's name, "" for the quvela section; none
// when the caller supplied a page source); kept while one of its jobs runs.
struct Generation {
  std::shared_ptr<const config::Config> config;
  std::map<std::string, std::unique_ptr<api_client::QuvelaAdminAPIClient>, std::less<>> clients;
  RunContext context;
};

using GenerationFactory =
    std::function<std::shared_ptr<Generation>(std::shared_ptr<const config::Config>)>;

// One job task of a run with configuration updates.
struct RunningJob {
  RunningJob(std::shared_ptr<Generation> from, const config::SyncJobsConfig& job_config,
             const asio::any_io_executor& executor)
      : generation(std::move(from)), job(job_config), stop(executor) {}
  std::shared_ptr<Generation> generation;
  const config::SyncJobsConfig& job;
  SafePointStop stop;
  asio::cancellation_signal cancel;
  bool ended = false;
  std::exception_ptr error;
};

const config::SyncJobsConfig* find_job(const config::Config& config, std::string_view id) {
  for (const auto& job : config.sync_jobs)
    if (job.id == id) return &job;
  return nullptr;
}

// Whether a job of `from` runs differently under `to`: its own settings, or
// the Admin API it reads through, changed.
bool job_changed(const config::SyncJobsConfig& job, const config::Config& from,
                 const config::Config& to) {
  const config::SyncJobsConfig* now = find_job(to, job.id);
  return now && (!(*now == job) || !(from.account_of(job) == to.account_of(*now)) ||
                 !(from.global_config == to.global_config));
}

std::string id_list(const std::vector<std::string>& ids) {
  return ids.empty() ? "-" : fmt::format("{}", fmt::join(ids, ","));
}

void log_reload(const config::Config& from, const config::Config& to) {
  std::vector<std::string> added, removed, changed;
  std::size_t unchanged = 0;
  for (const auto& job : to.sync_jobs) {
    const config::SyncJobsConfig* before = find_job(from, job.id);
    if (!before)
      added.push_back(job.id);
    else if (job_changed(*before, from, to))
      changed.push_back(job.id);
    else
      ++unchanged;
  }
  for (const auto& job : from.sync_jobs)
    if (!find_job(to, job.id)) removed.push_back(job.id);
  logger().info(
      "Configuration reloaded: jobs_added={} jobs_removed={} jobs_changed={} jobs_unchanged={}",
      id_list(added), id_list(removed), id_list(changed), unchanged);
}

// A continuous run whose jobs follow the configurations published to
// `updates`: added jobs start at once; removed and changed ones stop at their
// next safe point, and a changed one then starts again under the new
// configuration (its lock, checkpoint and fingerprint check as at start-up).
// A job that fails ends the run (the others are cancelled and awaited first);
// a cancellation cancels every job and waits for all of them.
asio::awaitable<void> _run_continuously_with_updates(std::shared_ptr<Generation> first,
                                                     ConfigurationUpdates& updates,
                                                     const GenerationFactory& make_generation) {
  auto executor = co_await asio::this_coro::executor;
  Wakeup wakeup(executor);
  std::map<std::string, std::unique_ptr<RunningJob>, std::less<>> running;
  std::shared_ptr<Generation> latest = std::move(first);

  // A job's task is made first and set going after: a spawned coroutine runs
  // at once up to its first wait.
  const auto add = [&](const config::SyncJobsConfig& job) -> RunningJob& {
    auto entry = std::make_unique<RunningJob>(latest, job, executor);
    RunningJob& r = *entry;
    running.emplace(job.id, std::move(entry));
    return r;
  };
  const auto launch = [&](RunningJob& r) {
    asio::co_spawn(
        executor, _run_sync_job_continuously(r.job, r.generation->context, &r.stop),
        asio::bind_cancellation_slot(r.cancel.slot(), [&r, &wakeup](std::exception_ptr error) {
          r.ended = true;
          r.error = std::move(error);
          wakeup.notify();
        }));
  };
  const auto start = [&](const config::SyncJobsConfig& job) { launch(add(job)); };
  std::vector<RunningJob*> first_jobs;
  for (const auto& job : latest->config->sync_jobs) first_jobs.push_back(&add(job));
  // Every job's task exists, none has run yet.
  logger().info("Continuous synchronization started: sync_jobs={}", running.size());
  for (RunningJob* r : first_jobs) launch(*r);
  if (latest->context.on_started) latest->context.on_started();
  updates.set_listener([&wakeup] { wakeup.notify(); });
  struct Unlisten {
    ConfigurationUpdates& updates;
    ~Unlisten() { updates.set_listener({}); }
  } unlisten{updates};

  std::exception_ptr failure;
  bool cancelled = false;
  while (!failure) {
    try {
      co_await wakeup.wait();
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) break;
    for (auto it = running.begin(); it != running.end();) {
      if (!it->second->ended) {
        ++it;
        continue;
      }
      if (it->second->error) {
        if (!failure) failure = it->second->error;
      } else if (!find_job(*latest->config, it->first)) {
        logger().info("Sync job removed: job_id={}", it->first);
        latest->context.statistics.remove_job(it->first);
      }
      it = running.erase(it);
    }
    if (failure) break;
    if (auto next = updates.take()) {
      auto previous = latest;
      latest = make_generation(std::move(next));
      log_reload(*previous->config, *latest->config);
    }
    for (auto& [id, r] : running) {
      if (r->stop.requested()) continue;
      const bool removed = !find_job(*latest->config, id);
      if (removed || job_changed(r->job, *r->generation->config, *latest->config)) {
        logger().info("Sync job stops at its next safe point: job_id={} reason={}", id,
                      removed ? "removed" : "changed");
        r->stop.request();
      }
    }
    for (const auto& job : latest->config->sync_jobs)
      if (!running.contains(job.id)) start(job);
  }

  // Every job ends before this frame does: its task uses the frame's state.
  for (auto& [id, r] : running)
    if (!r->ended) r->cancel.emit(asio::cancellation_type::terminal);
  for (;;) {
    co_await asio::this_coro::reset_cancellation_state();
    bool all_ended = true;
    for (const auto& [id, r] : running) all_ended = all_ended && r->ended;
    if (all_ended) break;
    try {
      co_await wakeup.wait();
    } catch (...) {
    }
  }
  if (cancelled) {
    logger().info("Continuous synchronization cancellation requested.");
    utils::throw_cancelled();
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> run_jobs(const std::shared_ptr<Generation>& first, SyncMode sync_mode,
                               ConfigurationUpdates* updates,
                               const GenerationFactory& make_generation) {
  const std::vector<config::SyncJobsConfig>& jobs = first->config->sync_jobs;
  if (jobs.empty()) {
    // Nothing to run; the configuration's rules make this unreachable.
  } else if (sync_mode == SyncMode::ONCE) {
    co_await _run_once(jobs, first->context);
  } else if (updates) {
    co_await _run_continuously_with_updates(first, *updates, make_generation);
  } else {
    // A run without reloads: updates that never come.
    ConfigurationUpdates none;
    co_await _run_continuously_with_updates(first, none, make_generation);
  }
}

}  // namespace

asio::awaitable<void> run_app(const config::Config& config, SyncMode sync_mode,
                              std::size_t queue_max_size, checkpoint::CheckpointStore& store) {
  co_await run_app(config, sync_mode, queue_max_size, store, AppRunnerOverrides{});
}

asio::awaitable<void> run_app(const config::Config& config, SyncMode sync_mode,
                              std::size_t queue_max_size, checkpoint::CheckpointStore& store,
                              AppRunnerOverrides overrides) {
  logger().info("Synchronization app runner started: sync_mode={} sync_jobs={}", to_text(sync_mode),
                config.sync_jobs.size());
  auto executor = co_await asio::this_coro::executor;
  // Every job's counts: the caller's, or the run's own.
  std::optional<RunStatistics> own_statistics;
  utils::TimeSource& time = overrides.time ? *overrides.time : utils::real_time();
  if (!overrides.statistics) own_statistics.emplace(time.system_now());
  RunStatistics& statistics = overrides.statistics ? *overrides.statistics : *own_statistics;
  // The memory every job's pages on their way share.
  PageBodyBudget page_budget(static_cast<std::size_t>(config.global_config.page_memory_budget_mib) *
                             MIB);
  // Batches are formatted beside the loop, one job per core at most; a job
  // waits for its formatting to end, so nothing is left on it when the jobs
  // have ended.
  asio::thread_pool format_pool(std::clamp<std::size_t>(
      std::min<std::size_t>(config.sync_jobs.size(), std::thread::hardware_concurrency()), 1,
      MAX_FORMAT_THREADS));

  const GenerationFactory make_generation = [&](std::shared_ptr<const config::Config> from) {
    // One client per account that some job reads: its own connections,
    // trust store and credentials, shared by that account's jobs only.
    std::map<std::string, std::unique_ptr<api_client::QuvelaAdminAPIClient>, std::less<>> clients;
    if (!overrides.page_source)
      for (const config::SyncJobsConfig& job : from->sync_jobs) {
        const std::string account(config::Config::account_name(job));
        if (clients.contains(account)) continue;
        api_client::QuvelaAdminAPIClientOptions options{
            .global_config = from->global_config, .account = account, .time = &time};
        options.on_attempt = [&statistics, account](
                                 std::optional<int> status, bool retrying,
                                 std::optional<config::QuvelaEndpointTypeConfig> endpoint_type) {
          statistics.api_attempt(status, retrying, endpoint_type, account);
        };
        clients.emplace(account, std::make_unique<api_client::QuvelaAdminAPIClient>(
                                     executor, from->account_of(job), std::move(options)));
      }
    auto generation =
        std::make_shared<Generation>(Generation{.config = std::move(from),
                                                .clients = std::move(clients),
                                                .context = RunContext{
                                                    .account_of = {},
                                                    .store = store,
                                                    .format_executor = format_pool.get_executor(),
                                                    .queue_max_size = queue_max_size,
                                                    .time = time,
                                                    .statistics = statistics,
                                                    .page_budget = &page_budget,
                                                    .on_started = overrides.on_started,
                                                }});
    // The generation outlives its jobs, which alone ask.
    Generation* const self = generation.get();
    api_client::LogPageSource* const override_source = overrides.page_source;
    generation->context.account_of = [self, override_source](const config::SyncJobsConfig& job) {
      const config::QuvelaConfig& quvela = self->config->account_of(job);
      if (override_source) return JobAccount{*override_source, quvela};
      return JobAccount{*self->clients.find(config::Config::account_name(job))->second, quvela};
    };
    return generation;
  };
  // The caller's configuration outlives the run: not owned here.
  std::shared_ptr<Generation> first =
      make_generation(std::shared_ptr<const config::Config>(std::shared_ptr<void>(), &config));

  const std::exception_ptr outcome = co_await utils::capture(
      run_jobs(first, sync_mode, overrides.configuration_updates, make_generation));
  first.reset();  // closes the clients: every job task has ended
  format_pool.join();
  if (outcome) std::rethrow_exception(outcome);
}

}  // namespace qls::sync
