// A small HTTP server for GET /metrics and GET /healthz, from the functions it
// is given, 404 for anything else; it runs on a loop of its own (the metrics
// thread's), so that no client can slow delivery. One request per connection,
// no request body ever read, a time-out on every read and write and a cap on
// open connections, reached by closing the oldest connection that has not
// sent its request yet, so that idle clients cannot keep others out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/model/config.hpp"
#include "utils/fd.hpp"

namespace qls::ops {

inline constexpr std::size_t METRICS_MAX_CONNECTIONS = 8;
inline constexpr std::chrono::seconds METRICS_IO_TIMEOUT{5};
inline constexpr std::chrono::seconds METRICS_BIND_RETRY_INTERVAL{60};

struct MetricsEndpoints {
  std::function<std::string()> metrics;  // the exposition text
  // Status 200 or 503 and the JSON body.
  std::function<std::pair<bool, std::string>()> health;
};

struct MetricsServerOptions {
  // A listening TCP socket to serve on instead of binding the listen address
  // (the one systemd passed); the server owns it from now on.
  utils::Fd socket;
  // How long after a failed bind the server tries again.
  std::chrono::milliseconds bind_retry_interval = METRICS_BIND_RETRY_INTERVAL;
};

class MetricsServer {
 public:
  // Serves on `executor`'s loop; binds nothing yet. `listen` may be absent
  // when the options give a socket.
  MetricsServer(boost::asio::any_io_executor executor, std::optional<config::MetricsConfig> listen,
                MetricsEndpoints endpoints, MetricsServerOptions options = {});
  // Runs stop().
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens, on the given socket or the listen address, and accepts from
  // then on. A bind that fails is logged at ERROR ("Cannot start the metrics
  // server: listen=A:P error=...") and tried again, on the loop, every
  // bind_retry_interval until it succeeds or stop() is called. Returns
  // whether it listens now. Call before the loop runs or on its thread.
  bool start();

  // The port listened on; 0 while not listening. Safe from any thread.
  unsigned short port() const noexcept;

  // Stops accepting (and retrying) and closes every open connection; the
  // tasks then end on the loop by themselves. Idempotent; call on the loop's
  // thread, or before it runs.
  void stop() noexcept;

 private:
  struct State;
  static bool try_listen(const std::shared_ptr<State>& state);
  static void schedule_retry(const std::shared_ptr<State>& state);
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state);
  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state,
                                            boost::asio::ip::tcp::socket socket);
  std::shared_ptr<State> state_;
};

}  // namespace qls::ops
