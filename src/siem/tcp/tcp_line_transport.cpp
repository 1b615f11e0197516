/*
 * Sends a batch of lines over a connection and counts it as delivered only once the receiver has
 * answered the end of the stream. Sending and probing both run through exchange, which opens a
 * connection with the factory, queues the lines, flushes, finishes and closes, or aborts on
 * failure or cancellation. Lines travel as views down to the socket write, so the caller's buffers
 * must live until the awaited call ends. Operating system failures come out as SiemDeliveryError;
 * cancellation and other errors pass through unchanged.
 */
#include "siem/tcp/tcp_line_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/tcp/tcp_socket_wait.hpp"
#include "siem/tcp/tls_connection.hpp"
#include "utils/cancellation.hpp"
#include "utils/capture.hpp"
#include "utils/logger.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The plain TCP connection. Calls must come in the order write, flush, finish, because finish ends
// the sending side and nothing queued could follow it; close or abort then releases the socket.
class AsioTcpConnection final : public TcpConnection {
 public:
  explicit AsioTcpConnection(tcp::socket socket) : socket_(std::move(socket)) {}

  // Queues a view and sends nothing; the bytes must stay valid until flush has returned.
  void write(std::string_view bytes) override { queue_piece(pending_, bytes); }

  asio::awaitable<void> flush(Seconds stall_timeout) override {
    co_await write_pending(stall_timeout);
  }

  // Our FIN goes out right behind the last byte, without waiting for any
  // acknowledgement: the receiver's FIN can answer it only once it has read
  // to the end, which its kernel acknowledges with it.
  asio::awaitable<void> finish(Seconds stall_timeout, Seconds close_timeout) override {
    const int fd = socket_.native_handle();
    end_sending_side(fd);
    co_await await_answering_end(
        socket_, [fd] { return read_and_discard(fd); }, stall_timeout, close_timeout);
  }

  void close() override { close_socket(socket_); }

  void abort() noexcept override { reset_socket(socket_); }

 private:
  // Drains what the receiver has sent and drops it: only the end of its stream matters, not any
  // reply text. MSG_DONTWAIT keeps the call from blocking the loop, and WOULD_BLOCK tells the
  // caller to wait for more. A reset throws, so it cannot pass for an orderly end.
  static StreamRead read_and_discard(int fd) {
    char discard[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return StreamRead::END_OF_STREAM;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return StreamRead::WOULD_BLOCK;
      throw boost::system::system_error(errno, boost::system::system_category());
    }
  }

  // Gathers the queued pieces into vectored writes: nothing is copied.
  asio::awaitable<void> write_pending(Seconds stall_timeout) {
    // Caps the buffers gathered per write: 150 queued pieces take at least three writes.
    constexpr std::size_t PIECES_PER_WRITE = 64;
    asio::steady_timer timer(socket_.get_executor());
    std::size_t next = 0;    // first piece not fully written
    std::size_t offset = 0;  // bytes of it already written
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(PIECES_PER_WRITE);
    while (next < pending_.size()) {
      buffers.clear();
      for (std::size_t i = next; i < pending_.size() && buffers.size() < PIECES_PER_WRITE; ++i) {
        // Only the first piece of a round can be partly sent already; the later ones go in from
        // their start.
        const std::size_t skip = i == next ? offset : 0;
        buffers.push_back(asio::buffer(pending_[i].data() + skip, pending_[i].size() - skip));
      }
      // The stall bound is handed to each write anew, so a large batch may take longer in total as
      // long as the socket keeps accepting bytes.
      auto [ec, written] = co_await write_within(
          socket_, timer, stall_timeout,
          socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable)));
      if (ec) throw boost::system::system_error(ec);
      // Moves the position past what was accepted. With pieces of 10, 5 and 8 bytes and 12
      // written, the first piece uses up 10, and the remaining 2 become the offset in the second.
      // The next round then starts with that piece's last 3 bytes.
      while (written > 0) {
        const std::size_t left = pending_[next].size() - offset;
        if (written < left) {
          offset += written;
          break;
        }
        written -= left;
        ++next;
        offset = 0;
      }
    }
    pending_.clear();
  }

  tcp::socket socket_;
  std::vector<std::string_view> pending_;
};

// Names of OS error kinds, as the close warning prints them.
std::string os_error_kind(const std::exception_ptr& error) {
  // Boost's system_error does not derive from the standard one, so each has its own handler. Both
  // must stand ahead of std::exception, which would otherwise catch them and lose the code.
  int value = 0;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    value = e.code().value();
  } catch (const std::system_error& e) {
    value = e.code().value();
  } catch (const std::exception& e) {
    return exceptions::error_type_name(e);
  } catch (...) {
    return "UnknownError";
  }
  switch (value) {
    case ECONNRESET:
      return "ConnectionResetError";
    case EPIPE:
      return "BrokenPipeError";
    case ECONNREFUSED:
      return "ConnectionRefusedError";
    case ECONNABORTED:
      return "ConnectionAbortedError";
    case ETIMEDOUT:
      return "TimeoutError";
    default:
      return "OperatingSystemError";
  }
}

// The failure as a std::system_error, so that it prints as an OS error; other
// failures are kept as they are.
std::exception_ptr as_os_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return std::make_exception_ptr(std::system_error(std::error_code(e.code())));
  } catch (...) {
    return error;
  }
}

// Separates failures of the connection, which exchange wraps as delivery errors, from others,
// which it lets through with their own type.
bool is_os_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs `op` on the current executor, abandoning (cancelling) it when `timeout`
// expires first, which throws boost::asio::error::timed_out.
template <typename T>
asio::awaitable<T> run_with_timeout(asio::awaitable<T> op, Seconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, to_steady(timeout));
  // wait_for_one cancels the loser as soon as one side finishes, yet the group completes only when
  // both have ended, so `op` is no longer running once this returns.
  auto [order, error, result, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Must come before the checks below: an outer cancellation ends both the operation and the
  // timer, in either order, and could otherwise be reported as a time-out.
  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
  // Index 1 is the timer. If it finished first, even a result `op` still managed to produce is
  // dropped.
  if (order[0] == 1) throw boost::system::system_error(asio::error::timed_out);
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

// The connection is taken by reference and the lines as views, so both must outlive the await;
// exchange holds them for that long. Without lines, as in a probe, the closing handshake still
// runs, so a probe also needs the receiver to answer the end of the stream.
asio::awaitable<void> write_and_finish(TcpConnection& connection,
                                       std::span<const std::string_view> lines,
                                       Seconds stall_timeout, Seconds close_timeout) {
  for (const auto& line : lines) connection.write(line);
  co_await connection.flush(stall_timeout);
  co_await connection.finish(stall_timeout, close_timeout);
}

// Written as a negated comparison so that NaN is rejected too; `seconds <= 0` would let it
// through.
double checked_timeout(double seconds, const char* name) {
  if (!(seconds > 0)) throw std::invalid_argument(fmt::format("{} must be greater than 0.", name));
  return seconds;
}

}  // namespace

// The host name is taken by value because the body starts only when awaited, when a caller's
// temporary may be gone.
asio::awaitable<std::unique_ptr<TcpConnection>> open_default_tcp_connection(std::string hostname,
                                                                            std::int64_t port) {
  co_return std::make_unique<AsioTcpConnection>(
      co_await connect_tcp_socket(std::move(hostname), port));
}

void ensure_tcp_target(const config::TargetConfig& target) {
  if (target.protocol() != config::ServerProtocol::TCP &&
      target.protocol() != config::ServerProtocol::TLS)
    throw exceptions::SiemDeliveryError(
        fmt::format("Unsupported SIEM target protocol: {}.", config::to_text(target.protocol())));
}

// An empty factory means plain TCP whatever protocol the target names, so TLS has to come from the
// factory passed in. A time-out that is not above zero throws from the initializer list, and no
// transport is created.
TcpLineTransport::TcpLineTransport(const config::TargetConfig& target,
                                   ConnectionFactory connection_factory,
                                   double connection_timeout_seconds,
                                   double write_stall_timeout_seconds, double close_timeout_seconds)
    : target_(target),
      connection_factory_(connection_factory ? std::move(connection_factory)
                                             : ConnectionFactory(open_default_tcp_connection)),
      connection_timeout_seconds_(
          checked_timeout(connection_timeout_seconds, "connection_timeout_seconds")),
      write_stall_timeout_seconds_(
          checked_timeout(write_stall_timeout_seconds, "write_stall_timeout_seconds")),
      close_timeout_seconds_(checked_timeout(close_timeout_seconds, "close_timeout_seconds")) {}

asio::awaitable<TcpLineSendResult> TcpLineTransport::send_lines(
    std::span<const std::string_view> lines, std::string_view failure_subject) const {
  TcpLineSendResult result;
  result.line_count = lines.size();
  for (const auto& line : lines) result.bytes_count += line.size();
  // An empty batch succeeds without opening a connection; probe is the call that connects with
  // nothing to send.
  if (lines.empty()) co_return result;
  co_await exchange(lines, fmt::format("Failed to send {} to SIEM target {}:{}.", failure_subject,
                                       target_.hostname, target_.port));
  co_return result;
}

asio::awaitable<void> TcpLineTransport::probe() const {
  co_await exchange(
      {}, fmt::format("Failed to connect to SIEM target {}:{}.", target_.hostname, target_.port));
}

asio::awaitable<void> TcpLineTransport::exchange(std::span<const std::string_view> lines,
                                                 std::string failure_message) const {
  // A TLS failure adds its cause to the message (the certificate check that
  // failed, the receiver's alert); plain TCP's messages stay as they are.
  const auto delivery_error = [&](const std::exception_ptr& cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const TlsError& tls) {
      return exceptions::SiemDeliveryError(failure_message + " " + tls.explanation(),
                                           as_os_error(cause));
    } catch (...) {
    }
    return exceptions::SiemDeliveryError(failure_message, as_os_error(cause));
  };

  // The error is captured, not caught, because the decision below awaits the cancellation state
  // and co_await is not allowed inside a handler.
  utils::Captured<std::unique_ptr<TcpConnection>> opened = co_await utils::capture(run_with_timeout(
      connection_factory_(target_.hostname, target_.port), Seconds(connection_timeout_seconds_)));
  if (opened.error) {
    // Cancellation is tested first because it also arrives as a system_error and would look like a
    // failed connect. An expired connection bound is a system_error as well, and does become a
    // delivery error.
    if (utils::is_cancelled(co_await asio::this_coro::cancellation_state) ||
        !is_os_failure(opened.error))
      std::rethrow_exception(opened.error);
    throw delivery_error(opened.error);
  }
  TcpConnection& connection = **opened.value;

  const std::exception_ptr failure = co_await utils::capture(write_and_finish(
      connection, lines, Seconds(write_stall_timeout_seconds_), Seconds(close_timeout_seconds_)));
  // Awaiting a nested coroutine would throw here once cancelled; reading the
  // state directly does not.
  const bool cancelled = utils::is_cancelled(co_await asio::this_coro::cancellation_state);
  // A cancellation can arrive without a failure, when the exchange completed just as it came in.
  // The call then still throws, so a cancelled send never reports success, even though the
  // receiver may have the whole batch.
  if (failure || cancelled) {
    connection.abort();  // the send has failed already: nothing more to report
    if (failure && !cancelled && is_os_failure(failure)) throw delivery_error(failure);
    if (failure) std::rethrow_exception(failure);
    utils::throw_cancelled();
  }
  try {
    connection.close();
  } catch (const boost::system::system_error&) {
    // Delivered (the receiver answered); only releasing the socket failed.
    utils::get_logger("siem.tcp_line_transport")
        .warning("Failed to close SIEM TCP connection cleanly: hostname={} port={} error_type={}",
                 target_.hostname, target_.port, os_error_kind(std::current_exception()));
  }
}

}  // namespace qls::siem
