// The metrics server on a running continuous job's loop: /healthz turns 503
// when the target is down and 200 again once a cycle reached it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "checkpoint/file_checkpoint_store.hpp"
#include "ops/metrics_server.hpp"
#include "ops/metrics_text.hpp"
#include "support/loopback.hpp"
#include "support/simulated_time.hpp"
#include "sync/app_runner.hpp"
#include "sync/support/fake_page_source.hpp"
#include "sync/support/line_receiver.hpp"
#include "sync/support/sync_test_support.hpp"

namespace qls::ops {
namespace {

using namespace sync::testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
constexpr auto AUDIT = config::QuvelaEndpointTypeConfig::AUDIT;

// A blocking GET over a fresh connection: "<status> <body>", or "" when
// nothing answered.
std::string get(unsigned short port, const std::string& path) {
  const test_support::HttpAnswer answer =
      test_support::http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (answer.status == 0) return "";
  return std::to_string(answer.status) + " " + answer.body;
}

template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

TEST(HealthEndpoint, FailingWhileTheTargetIsDownHealthyAfterItRecovers) {
  LogCapture log;
  asio::io_context io;
  TempDir checkpoints;
  checkpoint::FileCheckpointStore store(checkpoints.path());
  FakePageSource source;
  source.add(AUDIT, std::nullopt, make_page(1, 3, "c1"));
  source.add(AUDIT, "c1", make_page(4, 2, "c2"));
  source.add(AUDIT, "c2", make_page(6, 0));
  const unsigned short target_port = LineReceiver::free_port(io);  // nothing listens yet
  const config::Config config{
      .log = {},
      .global_config = {},
      .quvela =
          config::QuvelaConfig{
              .api_server = "https://api.example", .system_token = "t", .secret_key = "k"},
      .sync_jobs = {make_job("steady", {{AUDIT, std::nullopt}}, std::nullopt, true, target_port)}};

  sync::RunStatistics statistics(std::chrono::system_clock::now());
  MetricsServer server(
      io.get_executor(), config::MetricsConfig{"127.0.0.1", 0},
      {.metrics =
           [&] {
             return render_metrics(statistics, config.sync_jobs, std::chrono::system_clock::now());
           },
       .health =
           [&] {
             auto r = check_health(statistics, config.sync_jobs, std::chrono::system_clock::now());
             return std::pair(r.healthy, r.body);
           }});
  // The pause between cycles lasts until the test opens the gate.
  Gate next_cycle(io.get_executor());
  LineReceiver receiver(io);
  TaskRunner runner(io);
  test_support::ScriptedSleeps pauses(
      [&](auto) -> asio::awaitable<void> { co_await next_cycle.wait(); });
  runner.start(
      sync::run_app(config, sync::SyncMode::CONTINUOUS, 100, store,
                    sync::AppRunnerOverrides{
                        .page_source = &source, .time = &pauses, .statistics = &statistics}));
  server.start();
  std::thread loop([&] { io.run(); });
  struct Stop {
    asio::io_context& io;
    std::thread& loop;
    std::function<void()> stop;
    ~Stop() {
      asio::post(io, stop);
      loop.join();
    }
  } stop{io, loop, [&] {
           runner.cancel();
           server.stop();
           receiver.stop();
         }};

  const unsigned short port = server.port();
  EXPECT_TRUE(eventually([&] { return get(port, "/healthz").starts_with("503 "); }));
  EXPECT_EQ(get(port, "/healthz"), "503 {\"status\":\"failing\",\"failing_jobs\":[\"steady\"]}\n");
  EXPECT_THAT(get(port, "/metrics"),
              HasSubstr("quvela_log_sync_cycle_failures_total{job=\"steady\",error_type="
                        "\"SiemDeliveryError\"} 1\n"));

  asio::post(io, [&] {
    receiver.listen(target_port);
    next_cycle.open();
  });
  EXPECT_TRUE(eventually([&] { return get(port, "/healthz") == "200 {\"status\":\"ok\"}\n"; }));
  EXPECT_THAT(get(port, "/metrics"),
              HasSubstr("quvela_log_sync_records_delivered_total{job=\"steady\",endpoint_type="
                        "\"audit\"} 5\n"));
  std::promise<std::size_t> received;
  asio::post(io, [&] { received.set_value(receiver.lines().size()); });
  EXPECT_EQ(received.get_future().get(), 5u);
  EXPECT_THAT(get(port, "/other"), HasSubstr("404 "));
}

}  // namespace
}  // namespace qls::ops
