// A small HTTP server on the program's event loop: GET /metrics and GET
// /healthz from the functions it is given, 404 for anything else. One
// request per connection, no request body ever read, a time-out on every
// read and write and a cap on open connections, so that a slow or abusive
// client cannot hold the loop or its memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "config/model/config.hpp"

namespace qls::ops {

inline constexpr std::size_t METRICS_MAX_CONNECTIONS = 8;
inline constexpr std::chrono::seconds METRICS_IO_TIMEOUT{5};

struct MetricsEndpoints {
  std::function<std::string()> metrics;  // the exposition text
  // Status 200 or 503 and the JSON body.
  std::function<std::pair<bool, std::string>()> health;
};

class MetricsServer {
 public:
  // Binds and listens at once; throws boost::system::system_error when the
  // address cannot be used (in use, not local).
  MetricsServer(boost::asio::any_io_executor executor, const config::MetricsConfig& listen,
                MetricsEndpoints endpoints);
  // Runs stop().
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound port (useful when the configuration asked for port 0 in tests).
  unsigned short port() const noexcept { return port_; }

  // Starts accepting on the executor's loop.
  void start();
  // Stops accepting and closes every open connection; the tasks then end on
  // the loop by themselves. Idempotent; call on the loop's thread.
  void stop() noexcept;

 private:
  struct State;
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state);
  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state,
                                            boost::asio::ip::tcp::socket socket);
  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

}  // namespace qls::ops
