// What one drawing of the progress status costs: sampling the run's
// statistics, the lines of every job and one write of them in place (to
// /dev/null), for a run of 10 jobs of four endpoint types each. The status is
// drawn four times a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <string>
#include <vector>

#include "ops/progress_text.hpp"
#include "utils/fd.hpp"
#include "utils/status_writer.hpp"

namespace {

using qls::config::QuvelaEndpointTypeConfig;
using namespace std::chrono_literals;

qls::config::SyncJobsConfig job(int index) {
  std::vector<qls::config::QuvelaEndpointsConfig> endpoints;
  for (const auto type : qls::config::ALL_ENDPOINT_TYPES) endpoints.push_back({type, std::nullopt});
  return qls::config::SyncJobsConfig{
      .id = "security-logs-of-office-" + std::to_string(index),
      .quvela_endpoints = std::move(endpoints),
      .target = qls::config::TargetConfig{.hostname = "127.0.0.1", .port = 514},
      .interval = 60,
      .per_page = 1000,
  };
}

void BM_ProgressStatusDraw(benchmark::State& state) {
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  qls::sync::RunStatistics statistics(wall);
  std::vector<qls::config::SyncJobsConfig> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.push_back(job(i));
    auto& stats = statistics.job(jobs.back().id, wall);
    stats.cycle_started(start);
    for (const auto type : qls::config::ALL_ENDPOINT_TYPES) {
      stats.set_start_point(
          type, std::chrono::time_point_cast<std::chrono::microseconds>(wall - 24h * 90));
      stats.batch_delivered(
          type, 1000, 400000,
          std::chrono::time_point_cast<std::chrono::microseconds>(wall - 24h * 40));
    }
  }
  qls::ops::ProgressHistory history;
  const qls::utils::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  qls::utils::StatusWriter writer(null.get());
  const qls::ops::ProgressFrame frame{.columns = 160, .rows = 50};
  auto now = start;
  for (auto _ : state) {
    now += 250ms;
    history.sample(statistics, now);
    (void)writer.show_status(
        qls::ops::render_progress(statistics, jobs, history, frame, now, wall));
  }
}

}  // namespace

BENCHMARK(BM_ProgressStatusDraw)->Unit(benchmark::kMicrosecond);
