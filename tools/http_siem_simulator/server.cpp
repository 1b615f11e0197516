/*
 * Runs the HTTP connections as coroutines on the caller's io_context. An accept loop per port
 * spawns a coroutine for each connection, which takes a number from the Simulator and then reads
 * requests, passes them to Simulator::handle and writes the replies. Plain and TLS connections
 * share the same serve loop and differ in how they open and close. The Simulator is shared by all
 * connections without locks, so the io_context must be run by a single thread.
 */
#include "server.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <iostream>

namespace qls::siem_simulator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Bodies beyond this are refused with 413 (a real collector's limits are
// lower still).
constexpr std::size_t MAX_BODY_BYTES = std::size_t{256} << 20;

// Appends up to 64 KiB to the buffer. End of stream and errors both come back as false, because
// as_tuple delivers the error as a value and does not throw.
template <typename Stream>
asio::awaitable<bool> read_some(Stream& stream, std::string& buffer) {
  std::array<char, 64 * 1024> chunk;
  const auto [ec, n] =
      co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  buffer.append(chunk.data(), n);
  co_return true;
}

template <typename Stream>
asio::awaitable<bool> write_reply(Stream& stream, const Reply& reply, bool keep_alive) {
  const std::string head = render_head(reply, keep_alive);
  // Head and body go out in one gathered write without being joined first. The buffers only point
  // at the strings, so head and reply must live until the write completes.
  const std::array<asio::const_buffer, 2> bytes = {asio::buffer(head), asio::buffer(reply.body)};
  const auto [ec, n] =
      co_await asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Serves requests until the peer closes, asks to close, or a fault drops the
// connection; true when the connection should end in order.
template <typename Stream>
asio::awaitable<bool> serve(Stream& stream, Simulator& simulator, std::size_t connection,
                            bool control_only, bool verbose) {
  // Lives outside the loop because a read may bring in the start of the next request, which must
  // be kept for the next round.
  std::string buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Head head = read_head(buffer);
    while (head.state == Head::State::incomplete) {
      if (!co_await read_some(stream, buffer)) co_return false;
      head = read_head(buffer);
    }
    // Decided from the head alone, before the body is read. The connection then has to end, since
    // the unread body would otherwise be parsed as the next request. A body of exactly 256 MiB
    // still passes.
    if (head.state == Head::State::bad || head.body_bytes > MAX_BODY_BYTES) {
      Reply refusal = json_reply(head.state == Head::State::bad ? 400 : 413,
                                 head.state == Head::State::bad
                                     ? "{\"error\":\"" + head.error + "\"}"
                                     : std::string(R"({"error":"request body too large"})"));
      co_await write_reply(stream, refusal, false);
      co_return true;
    }
    Request& request = head.request;
    const std::size_t total = head.head_bytes + head.body_bytes;
    // A client that sends this header holds its body back until it is told to go on. If the whole
    // body is already in the buffer, the interim answer is left out.
    if (const std::string* expect = request.header("Expect");
        expect && iequals(*expect, "100-continue") && buffer.size() < total) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(go_on), asio::as_tuple(asio::use_awaitable));
    }
    buffer.reserve(total);
    while (buffer.size() < total)
      if (!co_await read_some(stream, buffer)) co_return false;
    // Copied out before the erase. With a head of 120 bytes, a body of 30 and 200 bytes in the
    // buffer, 150 are erased and the remaining 50 begin the next request.
    request.body.assign(buffer, head.head_bytes, head.body_bytes);
    buffer.erase(0, total);

    const Reply reply = simulator.handle(request, connection, control_only);
    if (verbose)
      std::cerr << "request: connection=" << connection << " method=" << request.method
                << " target=" << request.target << " status=" << (reply.drop ? 0 : reply.status)
                << "\n";
    // Suspends only this connection's coroutine; others are served meanwhile. The request was
    // already taken and logged before the wait.
    if (reply.delay_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(reply.delay_ms));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (reply.drop) co_return false;
    const bool keep_alive = request.keep_alive();
    if (!co_await write_reply(stream, reply, keep_alive)) co_return false;
    if (!keep_alive) co_return true;
  }
}

// Ends a failed connection's exception here with a message. Thrown on, it would leave io.run and
// stop the whole simulator.
void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "connection failed: " << x.what() << "\n";
  }
}

asio::awaitable<void> serve_plain(tcp::socket socket, Simulator& simulator, bool control_only,
                                  bool verbose) {
  const std::size_t connection = simulator.on_connection(false);
  // The result is not needed: plain TCP has no closing message of its own, so an orderly end and a
  // dropped one close the same way.
  co_await serve(socket, simulator, connection, control_only, verbose);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, Simulator& simulator,
                                bool verbose) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  const auto [handshake_error] = co_await stream.async_handshake(
      asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  // A failed handshake is counted but gets no connection number. The socket closes when the stream
  // is destroyed.
  if (handshake_error) {
    simulator.on_handshake_failure();
    co_return;
  }
  const std::size_t connection = simulator.on_connection(true);
  if (co_await serve(stream, simulator, connection, false, verbose)) {
    // The shutdown waits for the peer's own closing message, which may never come. Whichever
    // operation ends first cancels the other, so the wait lasts about a second at most. After a
    // dropped reply the shutdown is skipped.
    asio::steady_timer limit(stream.get_executor(), std::chrono::seconds(1));
    co_await (stream.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, asio::ssl::context* tls, Simulator& simulator,
                             bool control_only, bool verbose) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {  // out of descriptors, say: try again shortly rather than spin
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Sends small replies without waiting to fill a packet. An error is left unread in ec, as the
    // connection works without the option.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls)
      asio::co_spawn(acceptor.get_executor(),
                     serve_tls(std::move(socket), *tls, simulator, verbose), report);
    else
      asio::co_spawn(acceptor.get_executor(),
                     serve_plain(std::move(socket), simulator, control_only, verbose), report);
  }
}

// Unlike a failed connection, a failed accept loop must end the program: the exception leaves
// io.run and reaches main.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

// The accept loops begin once the io_context runs. The control port is given no TLS context and is
// limited to control paths, while the service port answers both kinds of path.
void start_serving(tcp::acceptor& service, asio::ssl::context* tls, tcp::acceptor* control,
                   Simulator& simulator, bool verbose) {
  asio::co_spawn(service.get_executor(), accept(service, tls, simulator, false, verbose), rethrow);
  if (control)
    asio::co_spawn(control->get_executor(), accept(*control, nullptr, simulator, true, verbose),
                   rethrow);
}

}  // namespace qls::siem_simulator
