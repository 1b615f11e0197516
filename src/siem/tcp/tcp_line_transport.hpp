// Writes framed lines to a SIEM target over one new TCP connection per call:
// connect (bounded), write everything, end the stream and wait for the
// receiver's answering end of stream, the proof that it took every byte.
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

// Bound on waiting for the receiver to end its stream once it has
// acknowledged every byte; expiry fails the send (nothing proved it).
inline constexpr double DEFAULT_CLOSE_TIMEOUT_SECONDS = 10.0;

// An open TCP byte stream.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Queues bytes for sending; never waits. The bytes must stay valid until
  // the next flush() has returned (they are not copied).
  virtual void write(std::string_view bytes) = 0;
  // Waits until the kernel has taken every queued byte (not until the
  // receiver acknowledged them). Throws boost::system::system_error on a
  // failure (a reset included), with boost::asio::error::timed_out when no
  // byte could be written for `stall_timeout`.
  virtual boost::asio::awaitable<void> flush(Seconds stall_timeout) = 0;
  // Ends the stream at once and waits for the receiver's proof of delivery:
  // its own end of stream (over TLS its close_notify, or its end of stream),
  // coming after ours, with every byte of ours acknowledged, without a reset,
  // discarding whatever it sends meanwhile. Throws
  // boost::system::system_error otherwise: a DeliveryProofError when its end
  // of stream came too early or never (see await_answering_end for the
  // time-outs), the failure itself for a reset or a TLS alert.
  virtual boost::asio::awaitable<void> finish(Seconds stall_timeout, Seconds close_timeout) = 0;
  // Releases the connection at once (also done by the destructor). Throws
  // boost::system::system_error when releasing it fails.
  virtual void close() = 0;
  // Releases it for a send that failed or was abandoned: what is still
  // queued is dropped (a reset), so that none of it arrives after the job
  // stopped (in a fleet, the job's next holder may be sending). Never throws.
  virtual void abort() noexcept {
    try {
      close();
    } catch (...) {
    }
  }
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
  // count as sent once the receiver answered the end of the stream with its
  // own (TcpConnection::finish); a failure to release the connection after
  // that is only logged, as the close warning. Throws
  // exceptions::SiemDeliveryError "Failed to send {failure_subject} to SIEM
  // target {hostname}:{port}." for a connect or write failure, a reset, an
  // end of stream that proves nothing, or an expired connection, stall or
  // close time-out; its cause names the failure. Cancellation propagates
  // unchanged.
  // The lines must stay valid until the call has returned.
  boost::asio::awaitable<TcpLineSendResult> send_lines(std::span<const std::string_view> lines,
                                                       std::string_view failure_subject) const;

  // Opens a connection to the target as a send would (bounded by the
  // connection time-out) and ends it in order without writing a record,
  // with the proof a send needs. Throws
  // exceptions::SiemDeliveryError "Failed to connect to SIEM target
  // {hostname}:{port}." for a failure a send would report. Cancellation
  // propagates unchanged.
  boost::asio::awaitable<void> probe() const;

 private:
  // Opens a connection, writes the lines, ends the stream and waits for the
  // proof; every failure that refuses the lines throws
  // exceptions::SiemDeliveryError with `failure_message` and the cause.
  boost::asio::awaitable<void> exchange(std::span<const std::string_view> lines,
                                        std::string failure_message) const;

  config::TargetConfig target_;
  ConnectionFactory connection_factory_;
  double connection_timeout_seconds_;
  double write_stall_timeout_seconds_;
  double close_timeout_seconds_;
};

}  // namespace qls::siem
