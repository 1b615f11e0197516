/*
 * Ties the statistics to the metrics server and the progress display, and runs the server's event
 * loop on its own thread. The constructor decides which of the two exist; start() sets them going
 * and stop() ends them in the reverse sense. The server's thread and the caller's share the
 * configuration, swapped as a shared pointer under a mutex, and the store status, read through an
 * atomic pointer.
 */
#include "ops/monitoring.hpp"

#include <boost/asio/post.hpp>
#include <chrono>

#include "ops/metrics_text.hpp"
#include "ops/process_metrics.hpp"
#include "ops/systemd_socket.hpp"
#include "utils/logger.hpp"

namespace qls::ops {

Monitoring::Monitoring(const config::Config& config, const utils::TimeSource& time,
                       MetricsServerOptions options, std::optional<ProgressOptions> progress)
    // The start-up configuration is the caller's: held without owning it.
    : config_(&config, [](const config::Config*) {}), time_(time) {
  // A socket given in the options wins, and the environment is then not consulted.
  if (!options.socket.is_open()) options.socket = take_systemd_metrics_socket();
  const bool serves = config.metrics || options.socket.is_open();
  // With nothing to show the statistics stay null, which tells the run to record none.
  if (!serves && !progress) return;
  statistics_ = std::make_unique<sync::RunStatistics>(time_.system_now());
  if (progress)
    progress_ = std::make_unique<ProgressDisplay>(progress->executor, *statistics_, config_,
                                                  std::move(progress->settings));
  if (!serves) return;
  // Both run on the server's thread: they read a snapshot of the statistics
  // and the configuration of the moment.
  server_ = std::make_unique<MetricsServer>(
      io_.get_executor(), config.metrics,
      MetricsEndpoints{
          .metrics =
              [this] {
                std::string text =
                    render_metrics(statistics_->snapshot(), current_configuration()->sync_jobs,
                                   time_.system_now());
                if (const auto* store = store_status_.load())
                  text += render_fleet_metrics(store->snapshot());
                // Without a process sample its families are left out and the rest of the scrape is
                // still answered.
                if (const auto process = read_process_sample())
                  text += render_process_metrics(*process);
                return text;
              },
          .health =
              [this] {
                std::optional<checkpoint::CheckpointStoreStatus::Snapshot> store;
                if (const auto* status = store_status_.load()) store = status->snapshot();
                auto report =
                    check_health(statistics_->snapshot(), current_configuration()->sync_jobs,
                                 time_.system_now(), store ? &*store : nullptr);
                return std::pair(report.healthy, std::move(report.body));
              },
      },
      std::move(options));
}

Monitoring::~Monitoring() { stop(); }

std::shared_ptr<const config::Config> Monitoring::current_configuration() const {
  // Returns a copy of the pointer, so a scrape keeps its configuration alive while a reload
  // replaces the member, and the lock is not held during rendering.
  const std::lock_guard lock(config_mutex_);
  return config_;
}

void Monitoring::use_configuration(std::shared_ptr<const config::Config> config) {
  // The display takes its copy first, since the pointer is moved away below.
  if (progress_) progress_->use_configuration(config);
  const std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

void Monitoring::start() {
  if (progress_) progress_->start();
  if (!server_ || thread_.joinable()) return;
  server_->start();
  // Without this guard run() would return as soon as the loop had nothing pending, and the thread
  // would end.
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] {
    // An exception from a handler leaves run(); the loop logs it and enters run() again, so one
    // failed handler does not end the serving.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        utils::get_logger("ops.metrics_server")
            .log(utils::LogLevel::ERROR, "Metrics server handler failed unexpectedly.",
                 std::current_exception());
      }
    }
  });
}

void Monitoring::stop() noexcept {
  if (progress_) progress_->stop();
  if (!thread_.joinable()) {
    if (server_) server_->stop();
    return;
  }
  // The server must be stopped on its loop's thread. The posted call counts as pending work, so
  // run() cannot return before it has been carried out, even though the guard is dropped right
  // after.
  boost::asio::post(io_, [this] { server_->stop(); });
  work_.reset();
  thread_.join();
}

}  // namespace qls::ops
