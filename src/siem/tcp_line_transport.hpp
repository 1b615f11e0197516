// Writes newline-terminated lines to a SIEM target over one new TCP connection
// per call: connect (bounded), write everything, drain once, close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config.hpp"

namespace qls::siem {

inline constexpr double DEFAULT_CONNECTION_TIMEOUT_SECONDS = 10.0;
// A receiver that accepts no byte for this long while the lines are written
// ends the send with the delivery error.
inline constexpr double DEFAULT_WRITE_STALL_TIMEOUT_SECONDS = 60.0;
// Bound on waiting for a connection to close; expiry ends in the close warning.
inline constexpr double DEFAULT_CLOSE_TIMEOUT_SECONDS = 10.0;

using Seconds = std::chrono::duration<double>;

// An open TCP byte stream.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Queues bytes for sending; never waits. The bytes must stay valid until
  // the next drain() has returned (they are not copied).
  virtual void write(std::string_view bytes) = 0;
  // Waits until the buffered bytes have been accepted by the connection.
  // Throws boost::system::system_error on a failure, with
  // boost::asio::error::timed_out when no byte was accepted for
  // `stall_timeout`.
  virtual boost::asio::awaitable<void> drain(Seconds stall_timeout) = 0;
  // Starts an orderly close.
  virtual void close() = 0;
  // Waits until the connection is closed; throws boost::system::system_error
  // for a failure seen while closing.
  virtual boost::asio::awaitable<void> wait_closed() = 0;
};

// Opens a connection to host and port; throws boost::system::system_error.
using ConnectionFactory = std::function<boost::asio::awaitable<std::unique_ptr<TcpConnection>>(
    std::string hostname, std::int64_t port)>;

// Resolves the host name, tries the addresses in order, opens a plain TCP
// connection on the calling coroutine's executor.
boost::asio::awaitable<std::unique_ptr<TcpConnection>> open_default_tcp_connection(
    std::string hostname, std::int64_t port);

struct TcpLineSendResult {
  std::size_t line_count = 0;
  std::size_t bytes_count = 0;  // UTF-8 bytes, line feeds included
  bool operator==(const TcpLineSendResult&) const = default;
};

// Returns when the target's protocol is TCP; else throws
// exceptions::SiemDeliveryError "Unsupported SIEM target protocol: {protocol}.".
void ensure_tcp_target(const config::TargetConfig& target);

class TcpLineTransport {
 public:
  // Throws std::invalid_argument "connection_timeout_seconds must be greater
  // than 0." (and likewise for the two other time-outs). No factory means
  // open_default_tcp_connection.
  TcpLineTransport(const config::TargetConfig& target, ConnectionFactory connection_factory = {},
                   double connection_timeout_seconds = DEFAULT_CONNECTION_TIMEOUT_SECONDS,
                   double write_stall_timeout_seconds = DEFAULT_WRITE_STALL_TIMEOUT_SECONDS,
                   double close_timeout_seconds = DEFAULT_CLOSE_TIMEOUT_SECONDS);

  double connection_timeout_seconds() const noexcept { return connection_timeout_seconds_; }
  const config::TargetConfig& target() const noexcept { return target_; }

  // Sends every line (each already ending in "\n") in order over one new
  // connection, which is closed before returning, also on failure or
  // cancellation. No lines: returns {0, 0} without connecting. Throws
  // exceptions::SiemDeliveryError "Failed to send {failure_subject} to SIEM
  // target {hostname}:{port}." for a connect, write or drain failure or an
  // expired time-out; a failure while closing is only logged. Cancellation
  // propagates unchanged.
  // The lines must stay valid until the call has returned.
  boost::asio::awaitable<TcpLineSendResult> send_lines(std::span<const std::string_view> lines,
                                                       std::string_view failure_subject) const;

 private:
  boost::asio::awaitable<void> close_connection(TcpConnection& connection) const;

  config::TargetConfig target_;
  ConnectionFactory connection_factory_;
  double connection_timeout_seconds_;
  double write_stall_timeout_seconds_;
  double close_timeout_seconds_;
};

}  // namespace qls::siem
