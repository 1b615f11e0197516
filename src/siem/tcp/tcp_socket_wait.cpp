#include "siem/tcp/tcp_socket_wait.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "utils/cancellation.hpp"

namespace qls::siem {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Boost's categories have a protected, non-virtual destructor; this one is a
// static that is never deleted through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class DeliveryProofCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "siem.delivery"; }
  std::string message(int value) const override {
    switch (static_cast<DeliveryProofError>(value)) {
      case DeliveryProofError::ended_before_ours:
        return "The receiver ended its stream before the program ended its own";
      case DeliveryProofError::ended_before_acknowledging:
        return "The receiver ended its stream before it had acknowledged every byte and the "
               "program's end of stream";
      case DeliveryProofError::no_end_of_stream:
        return "The receiver acknowledged every byte but did not end its stream within the close "
               "time-out";
    }
    return "Unknown delivery proof error";
  }
};
#pragma GCC diagnostic pop

[[noreturn]] void throw_errno() {
  throw boost::system::system_error(errno, boost::system::system_category());
}

[[noreturn]] void throw_proof(DeliveryProofError error) {
  throw boost::system::system_error(make_error_code(error));
}

int tcp_state(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) throw_errno();
  return info.tcpi_state;
}

// The socket's pending error (a reset, a time-out), if any.
void throw_pending_error(int fd) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) throw_errno();
  if (pending != 0) throw boost::system::system_error(pending, boost::system::system_category());
}

}  // namespace

std::chrono::steady_clock::duration to_steady(Seconds s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

const boost::system::error_category& delivery_proof_category() noexcept {
  static const DeliveryProofCategory category;
  return category;
}

boost::system::error_code make_error_code(DeliveryProofError error) noexcept {
  return {static_cast<int>(error), delivery_proof_category()};
}

void throw_unless_established(int fd) {
  const int state = tcp_state(fd);
  if (state == TCP_ESTABLISHED) return;
  throw_pending_error(fd);
  if (state == TCP_CLOSE_WAIT) throw_proof(DeliveryProofError::ended_before_ours);
  throw boost::system::system_error(ECONNRESET, boost::system::system_category());
}

std::size_t unacknowledged_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) throw_errno();
  return static_cast<std::size_t>(std::max(queued, 0));
}

void end_sending_side(int fd) {
  throw_unless_established(fd);
  if (::shutdown(fd, SHUT_WR) != 0) throw_errno();
  // A FIN of the receiver that came in just before ours leaves the socket
  // waiting for the last acknowledgement; one that came after ours was sent
  // but did not acknowledge it leaves it closing. An answer cannot have come
  // yet, short of one within this very call: a socket already closed is
  // taken as that answer, and the end of stream it left is checked like any.
  switch (tcp_state(fd)) {
    case TCP_LAST_ACK:
      throw_proof(DeliveryProofError::ended_before_ours);
    case TCP_CLOSING:
      throw_proof(DeliveryProofError::ended_before_acknowledging);
    case TCP_CLOSE:
      throw_pending_error(fd);
      return;
    default:
      return;
  }
}

asio::awaitable<void> await_answering_end(tcp::socket& socket,
                                          const std::function<StreamRead()>& read,
                                          Seconds stall_timeout, Seconds close_timeout) {
  const int fd = socket.native_handle();
  // The acknowledgements are looked at only while nothing else happens, a
  // few times per time-out: a receiver that answers at once costs no poll.
  const auto check_every = to_steady(std::min({Seconds(1), close_timeout / 4, stall_timeout / 4}));
  asio::steady_timer timer(socket.get_executor());
  const auto start = Clock::now();
  auto last_progress = start;
  std::optional<Clock::time_point> acknowledged_since;
  std::optional<std::size_t> last_queued;
  auto next_check = start + check_every;
  // Read before every wait: a readiness the loop saw while no wait was
  // queued is not reported again.
  while (read() == StreamRead::WOULD_BLOCK) {
    timer.expires_at(next_check);
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(tcp::socket::wait_read, asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
    if (order[0] == 0) {
      if (wait_ec) throw boost::system::system_error(wait_ec);
      continue;
    }
    const auto now = Clock::now();
    next_check = now + check_every;
    const std::size_t queued = unacknowledged_bytes(fd);
    if (queued == 0) {
      // Acknowledged since the last look (since the start at the first).
      if (!acknowledged_since) acknowledged_since = last_queued ? now : start;
      if (now - *acknowledged_since >= to_steady(close_timeout))
        throw_proof(DeliveryProofError::no_end_of_stream);
    } else if (!last_queued || queued < *last_queued) {
      last_progress = now;
    } else if (now - last_progress >= to_steady(stall_timeout)) {
      throw boost::system::system_error(asio::error::timed_out);
    }
    last_queued = queued;
  }
  // The answer to our end of stream acknowledges it, and every byte before.
  if (unacknowledged_bytes(fd) != 0) throw_proof(DeliveryProofError::ended_before_acknowledging);
}

asio::awaitable<void> wait_ready(tcp::socket& socket, asio::steady_timer& timer,
                                 tcp::socket::wait_type what, Seconds timeout) {
  timer.expires_after(to_steady(timeout));
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(socket.async_wait(what, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
  if (order[0] == 1) throw boost::system::system_error(asio::error::timed_out);
  if (wait_ec) throw boost::system::system_error(wait_ec);
}

void queue_piece(std::vector<std::string_view>& pieces, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!pieces.empty() && pieces.back().data() + pieces.back().size() == bytes.data())
    pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + bytes.size());
  else
    pieces.push_back(bytes);
}

asio::awaitable<WriteOutcome> write_within(tcp::socket& socket, asio::steady_timer& timer,
                                           Seconds stall_timeout,
                                           asio::awaitable<WriteOutcome> write) {
  // Shared with the timer's handler, which may still run after this frame
  // has gone (an expiry that came together with the write's completion): it
  // touches the socket only while the write is awaited.
  struct State {
    bool writing = true;
    bool stalled = false;
  };
  const auto state = std::make_shared<State>();
  timer.expires_after(to_steady(stall_timeout));
  timer.async_wait([&socket, state](const boost::system::error_code& ec) {
    if (ec || !state->writing) return;
    state->stalled = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  const WriteOutcome outcome = co_await std::move(write);
  state->writing = false;
  timer.cancel();
  if (std::get<0>(outcome) == asio::error::operation_aborted && state->stalled)
    throw boost::system::system_error(asio::error::timed_out);
  co_return outcome;
}

asio::awaitable<tcp::socket> connect_tcp_socket(std::string hostname, std::int64_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(
      hostname, std::to_string(port), tcp::resolver::numeric_service, asio::use_awaitable);
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  // A batch is written whole, then the stream ended: nothing gains from
  // holding back its last segment until the one before is acknowledged.
  socket.set_option(tcp::no_delay(true));
  co_return socket;
}

void close_socket(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.close(ec);
  if (ec) throw boost::system::system_error(ec);
}

void reset_socket(asio::ip::tcp::socket& socket) noexcept {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace qls::siem
