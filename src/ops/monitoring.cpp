#include "ops/monitoring.hpp"

#include <chrono>

#include "ops/metrics_text.hpp"
#include "ops/process_metrics.hpp"

namespace qls::ops {

Monitoring::Monitoring(boost::asio::any_io_executor executor, const config::Config& config)
    : config_(&config) {
  if (!config.metrics) return;
  statistics_ = std::make_unique<sync::RunStatistics>(std::chrono::system_clock::now());
  server_ = std::make_unique<MetricsServer>(
      std::move(executor), *config.metrics,
      MetricsEndpoints{
          .metrics =
              [this] {
                std::string text = render_metrics(*statistics_, config_->sync_jobs,
                                                  std::chrono::system_clock::now());
                if (const auto process = read_process_sample())
                  text += render_process_metrics(*process);
                return text;
              },
          .health =
              [this] {
                auto report = check_health(*statistics_, config_->sync_jobs,
                                           std::chrono::system_clock::now());
                return std::pair(report.healthy, std::move(report.body));
              },
      });
}

void Monitoring::use_configuration(std::shared_ptr<const config::Config> config) {
  reloaded_ = std::move(config);
  config_ = reloaded_.get();
}

void Monitoring::start() {
  if (server_) server_->start();
}

void Monitoring::stop() noexcept {
  if (server_) server_->stop();
}

}  // namespace qls::ops
