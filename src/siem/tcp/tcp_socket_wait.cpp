#include "siem/tcp/tcp_socket_wait.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <utility>

namespace qls::siem {

namespace asio = boost::asio;
using asio::ip::tcp;

std::chrono::steady_clock::duration to_steady(Seconds s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

void throw_if_refused(int fd) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
    throw boost::system::system_error(errno, boost::system::system_category());
  if (pending != 0) throw boost::system::system_error(pending, boost::system::system_category());
  tcp_info info{};
  length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    throw boost::system::system_error(errno, boost::system::system_category());
  if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT)
    throw boost::system::system_error(ECONNRESET, boost::system::system_category());
}

// Polling starts fine-grained (a loopback or LAN receiver acknowledges within
// microseconds) and backs off to a few milliseconds.
asio::awaitable<void> wait_acknowledged(tcp::socket& socket, Seconds stall_timeout) {
  constexpr auto FIRST_POLL = std::chrono::microseconds(50);
  constexpr auto LONGEST_POLL = std::chrono::milliseconds(2);
  const int fd = socket.native_handle();
  asio::steady_timer timer(socket.get_executor());
  auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(FIRST_POLL);
  auto last_progress = std::chrono::steady_clock::now();
  int last_queued = -1;
  for (;;) {
    throw_if_refused(fd);
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
      throw boost::system::system_error(errno, boost::system::system_category());
    if (queued == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (last_queued < 0 || queued < last_queued) {
      last_queued = queued;
      last_progress = now;
    } else if (now - last_progress >= to_steady(stall_timeout)) {
      throw boost::system::system_error(asio::error::timed_out);
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    interval = std::min<std::chrono::steady_clock::duration>(interval * 2, LONGEST_POLL);
  }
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
  co_return socket;
}

}  // namespace qls::siem
