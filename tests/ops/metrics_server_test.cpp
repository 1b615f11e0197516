// The metrics server on its own thread, over real sockets: a port that
// another socket holds, and idle clients that keep coming back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "ops/monitoring.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace qls::ops {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

std::string fetch(unsigned short port, const std::string& path) {
  const test_support::HttpAnswer answer =
      test_support::http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return answer.status == 0 ? "" : std::to_string(answer.status) + " " + answer.body;
}

template <typename Predicate>
bool soon(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

config::Config metrics_config(int port) {
  return config::Config{
      .log = {},
      .global_config = {},
      .quvela = {},
      .sync_jobs = {},
      .metrics = config::MetricsConfig{"127.0.0.1", static_cast<std::uint16_t>(port)}};
}

// Another socket holds the port: each attempt is an ERROR line and the
// server tries again; once the port is free it listens and answers.
TEST(MetricsServerThread, PortHeldByAnotherSocketIsRetriedUntilItIsFree) {
  LogCapture log;
  test_support::LoopbackListener taken = test_support::listen_on_loopback();
  const config::Config config = metrics_config(taken.port);
  Monitoring monitoring(config, utils::real_time(), {.bind_retry_interval = 50ms});
  monitoring.start();
  EXPECT_EQ(monitoring.port(), 0);
  const std::string failure =
      "Cannot start the metrics server: listen=127.0.0.1:" + std::to_string(taken.port) +
      " error=Address already in use";
  const auto failures = [&] {
    const auto messages = log.messages("ops.metrics_server");
    return std::count(messages.begin(), messages.end(), failure);
  };
  ASSERT_TRUE(soon([&] { return failures() >= 3; })) << log.text();

  taken.fd.reset();
  ASSERT_TRUE(soon([&] { return monitoring.port() == taken.port; })) << log.text();
  EXPECT_EQ(fetch(monitoring.port(), "/healthz"), "200 {\"status\":\"ok\"}\n");
  EXPECT_THAT(log.messages("ops.metrics_server"),
              testing::Contains("Metrics server listening: address=127.0.0.1 port=" +
                                std::to_string(taken.port)));
  monitoring.stop();
  EXPECT_FALSE(test_support::accepts_connections(taken.port));
}

// Eight connections that never send a request, each opened again as soon as
// the server closes it: every /healthz poll is answered all the same.
TEST(MetricsServerThread, IdleClientsReopenedAsTheyAreClosedCannotStarveHealth) {
  const config::Config config = metrics_config(0);
  Monitoring monitoring(config, utils::real_time());
  monitoring.start();
  const unsigned short port = monitoring.port();
  ASSERT_NE(port, 0);

  std::atomic<bool> done = false;
  std::atomic<bool> connected = false;
  std::atomic<int> reopened = 0;
  std::thread idle_clients([&] {
    std::vector<utils::Fd> idle;
    for (std::size_t i = 0; i < METRICS_MAX_CONNECTIONS; ++i)
      idle.push_back(test_support::connect_loopback(port));
    connected = true;
    while (!done) {
      std::vector<pollfd> fds;
      for (const auto& fd : idle) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        idle[i] = test_support::connect_loopback(port);  // closed by the server: back at once
        ++reopened;
      }
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      thread.join();
    }
  } join{done, idle_clients};
  ASSERT_TRUE(soon([&] { return connected.load(); }));

  for (int poll = 0; poll < 40; ++poll)
    EXPECT_EQ(fetch(port, "/healthz"), "200 {\"status\":\"ok\"}\n") << "poll " << poll;
  EXPECT_GE(reopened, 10);
}

}  // namespace
}  // namespace qls::ops
