// Turns a loaded configuration into running work: one shared Admin API client
// and checkpoint store, one task per sync job. Logs to
// "quvelalogsync.sync.app_runner".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "api_client/log_page_source.hpp"
#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"
#include "sync/configuration_updates.hpp"
#include "sync/job_pipeline.hpp"
#include "sync/job_runner.hpp"
#include "sync/run_statistics.hpp"
#include "sync/sync_mode.hpp"
#include "utils/time_source.hpp"

namespace qls::sync {

// Runs every job of the configuration. Returns after a successful one-shot
// run; throws exceptions::SyncRunError when one-shot jobs failed, or the error
// that ended a continuous run (exceptions::LogLookbackExceededException among
// them); when cancelled, cancels and awaits every job task, then lets the
// cancellation (boost::system::system_error with operation_aborted) pass on.
// The client is closed after every job task has ended, and every cursor save
// has ended before this returns or throws. Each job runs only while it holds
// its hold from `store`, which must outlive the run.
boost::asio::awaitable<void> run_app(const config::Config& config, SyncMode sync_mode,
                                     std::size_t queue_max_size,
                                     checkpoint::CheckpointStore& store);

// Replacements for the collaborators run_app makes itself; each empty member
// keeps the program's own.
struct AppRunnerOverrides {
  // Read instead of a QuvelaAdminAPIClient; must outlive the run.
  api_client::LogPageSource* page_source = nullptr;
  // Every clock and wait of the run: the pauses between continuous cycles
  // and start-up retries, the cycles' counts, the lookback check's "now" and
  // the Admin API client's dates and retry waits; must outlive the run.
  // Null: utils::real_time().
  utils::TimeSource* time = nullptr;
  // Where every job's counts and the Admin API attempts are recorded (for the
  // metrics server); must outlive the run. Null: the run keeps its own.
  RunStatistics* statistics = nullptr;
  // Not a replacement: when given, a continuous run takes every configuration
  // published there and replaces its jobs at their next safe point (added
  // ones start at once); must outlive the run.
  ConfigurationUpdates* configuration_updates = nullptr;
  // Not a replacement: called once, right after the "... synchronization
  // started" line, when every job's task exists (the service is ready).
  std::function<void()> on_started;
};

// run_app with some collaborators replaced.
boost::asio::awaitable<void> run_app(const config::Config& config, SyncMode sync_mode,
                                     std::size_t queue_max_size, checkpoint::CheckpointStore& store,
                                     AppRunnerOverrides overrides);

}  // namespace qls::sync
