// The run's statistics and the metrics and health server that shows them,
// when the configuration has a `metrics` section; nothing otherwise.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "config/model/config.hpp"
#include "ops/metrics_server.hpp"
#include "sync/run_statistics.hpp"

namespace qls::ops {

class Monitoring {
 public:
  // Binds the server at once; throws boost::system::system_error when its
  // address cannot be used. `config` must outlive this object.
  Monitoring(boost::asio::any_io_executor executor, const config::Config& config);

  // Where the run records its counts; null without a metrics section.
  sync::RunStatistics* statistics() noexcept { return statistics_.get(); }

  // The jobs that metrics and health speak of from now on: those of a
  // reloaded configuration (its metrics section is not read again).
  void use_configuration(std::shared_ptr<const config::Config> config);

  // Start serving / stop and close every connection (idempotent); both on
  // the loop's thread.
  void start();
  void stop() noexcept;

 private:
  const config::Config* config_;
  std::shared_ptr<const config::Config> reloaded_;
  std::unique_ptr<sync::RunStatistics> statistics_;
  std::unique_ptr<MetricsServer> server_;
};

}  // namespace qls::ops
