// The run's statistics and what shows them: the metrics and health server,
// when the configuration has a `metrics` section or systemd passed the
// metrics socket, and the progress display on standard error, when asked
// for; nothing otherwise. The server runs on a thread of its own, with its
// own event loop, so that delivery never waits for a metrics client and a
// metrics client never waits for delivery; the progress display runs on the
// run's loop, beside the jobs that update the statistics.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "checkpoint/checkpoint_store_status.hpp"
#include "config/model/config.hpp"
#include "ops/metrics_server.hpp"
#include "ops/progress_display.hpp"
#include "sync/run_statistics.hpp"
#include "utils/time_source.hpp"

namespace qls::ops {

// The progress display of a run: where it is drawn and how.
struct ProgressOptions {
  boost::asio::any_io_executor executor;  // the run's event loop
  ProgressSettings settings;
};

class Monitoring {
 public:
  // Takes the socket systemd passed, if any (ops/systemd_socket.hpp), and
  // binds nothing yet. `config` and `time` (the clock of the run's start and
  // of every scrape, read on the server's thread) must outlive this object;
  // `options` are for tests (the socket is taken from the environment when
  // they give none). With `progress`, the run's progress is drawn between
  // start() and stop().
  Monitoring(const config::Config& config, const utils::TimeSource& time,
             MetricsServerOptions options = {},
             std::optional<ProgressOptions> progress = std::nullopt);
  // Runs stop().
  ~Monitoring();
  Monitoring(const Monitoring&) = delete;
  Monitoring& operator=(const Monitoring&) = delete;

  // Where the run records its counts; null without a server or a progress
  // display.
  sync::RunStatistics* statistics() noexcept { return statistics_.get(); }

  // A fleet's checkpoint store reports here; metrics and health show it from
  // now on. Call before start(); `status` must outlive this object.
  void use_store_status(const checkpoint::CheckpointStoreStatus* status) { store_status_ = status; }

  // The jobs that metrics and health speak of from now on: those of a
  // reloaded configuration (its metrics section is not read again). Safe
  // from any thread for the server; with a progress display, on the run's
  // loop.
  void use_configuration(std::shared_ptr<const config::Config> config);

  // Starts drawing the progress; listens (the first attempt here, on the
  // calling thread, so that its line comes before the jobs' first lines; a
  // failed bind is retried on the server's thread) and starts the server's
  // thread. On the run's loop.
  void start();
  // Stops the progress display after a last drawing of how every job ended,
  // stops the server, closes every connection and joins its thread;
  // idempotent.
  void stop() noexcept;

  // The port the server listens on, 0 while it does not.
  unsigned short port() const noexcept { return server_ ? server_->port() : 0; }

 private:
  std::shared_ptr<const config::Config> current_configuration() const;

  mutable std::mutex config_mutex_;
  std::shared_ptr<const config::Config> config_;
  const utils::TimeSource& time_;
  std::unique_ptr<sync::RunStatistics> statistics_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<MetricsServer> server_;
  std::thread thread_;
  std::atomic<const checkpoint::CheckpointStoreStatus*> store_status_{nullptr};
  // Last: it reads the statistics and the configuration above.
  std::unique_ptr<ProgressDisplay> progress_;
};

}  // namespace qls::ops
