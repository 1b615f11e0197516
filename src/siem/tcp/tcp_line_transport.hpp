// Writes newline-terminated lines to a SIEM target over one new TCP connection
// per call: connect (bounded), write everything, wait until the receiver has
// acknowledged every byte, close and wait for the receiver's end of stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config.hpp"
#include "siem/log_batch_sender.hpp"
#include "siem/tcp/tcp_socket_wait.hpp"

namespace qls::siem {

// Bound on waiting for the receiver to end its stream after an acknowledged
// send; expiry ends in the close warning and the lines count as sent.
inline constexpr double DEFAULT_CLOSE_TIMEOUT_SECONDS = 10.0;

// An open TCP byte stream.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Queues bytes for sending; never waits. The bytes must stay valid until
  // the next drain() has returned (they are not copied).
  virtual void write(std::string_view bytes) = 0;
  // Waits until the buffered bytes have been written and the receiver has
  // acknowledged every one of them. Throws boost::system::system_error on a
  // failure (a reset included), with boost::asio::error::timed_out when no
  // byte was written or acknowledged for `stall_timeout`.
  virtual boost::asio::awaitable<void> drain(Seconds stall_timeout) = 0;
  // Starts an orderly close.
  virtual void close() = 0;
  // Waits until the connection is closed. After a drain that returned
  // normally this ends the sending side and waits for the receiver's end of
  // stream, discarding whatever it sends: a reset or other failure meanwhile
  // (the receiver refused bytes it had acknowledged) throws
  // boost::system::system_error. Without such a drain it closes at once.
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
  std::size_t bytes_count = 0;  // UTF-8 bytes, framing (line feeds, lengths) included
  bool operator==(const TcpLineSendResult&) const = default;
};

// Returns when the target's protocol is TCP or TLS; else throws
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

  // Sends every line (each already framed) in order over one new
  // connection, which is closed before returning, also on failure or
  // cancellation. No lines: returns {0, 0} without connecting. The lines
  // count as sent once the receiver acknowledged every byte and then ended
  // its stream, or neither ended nor reset it within the close time-out
  // (which is logged as the close warning). Throws
  // exceptions::SiemDeliveryError "Failed to send {failure_subject} to SIEM
  // target {hostname}:{port}." for a connect, write, acknowledgement or
  // close failure (a reset) or an expired connection or stall time-out.
  // Cancellation propagates unchanged.
  // The lines must stay valid until the call has returned.
  boost::asio::awaitable<TcpLineSendResult> send_lines(std::span<const std::string_view> lines,
                                                       std::string_view failure_subject) const;

  // Opens a connection to the target as a send would (bounded by the
  // connection time-out) and closes it in order without writing a record:
  // waits for the receiver's end of stream like a send. Throws
  // exceptions::SiemDeliveryError "Failed to connect to SIEM target
  // {hostname}:{port}." for a failure a send would report. Cancellation
  // propagates unchanged.
  boost::asio::awaitable<void> probe() const;

 private:
  // Opens a connection, writes the lines, waits for their acknowledgement and
  // closes; every failure that refuses the lines throws
  // exceptions::SiemDeliveryError with `failure_message` and the cause.
  boost::asio::awaitable<void> exchange(std::span<const std::string_view> lines,
                                        std::string failure_message) const;
  // Closes the connection, bounded by the close time-out. Returns the
  // failure that refuses an acknowledged send (`acknowledged`, and an OS
  // failure other than the time-out); logs the close warning for any other
  // failure; returns nothing once cancelled.
  boost::asio::awaitable<std::exception_ptr> close_connection(TcpConnection& connection,
                                                              bool acknowledged) const;

  config::TargetConfig target_;
  ConnectionFactory connection_factory_;
  double connection_timeout_seconds_;
  double write_stall_timeout_seconds_;
  double close_timeout_seconds_;
};

}  // namespace qls::siem
