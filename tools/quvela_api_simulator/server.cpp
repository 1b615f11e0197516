/*
 * Accepts connections on the HTTPS port and the optional control port and runs one coroutine for
 * each connection. Both kinds share a single request loop, which buffers bytes until a request is
 * whole, hands it to the Simulator and acts out the Outcome: a delay, a slow or endless body, a
 * silent close or a plain answer. The loop's Ending tells the TLS side whether to close politely
 * or just cut the connection.
 */
#include "server.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <iostream>

#include "utils/pause.hpp"

namespace qls::simulator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Limits on a declared body: 1 MiB for log requests and 1 GiB for control requests. The third, 64
// MiB, caps how much of a refused request is still read before the answer.
constexpr std::size_t MAX_LOG_BODY_SIZE = 1 << 20;
constexpr std::size_t MAX_CONTROL_BODY_SIZE = std::size_t{1} << 30;
constexpr std::size_t MAX_DISCARDED_BODY_SIZE = 64 << 20;

// A connection that fails unexpectedly ends alone; the server goes on.
void report_connection_failure(std::exception_ptr e) {
  // co_spawn calls this for each finished connection, with a null pointer when it ended normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "connection failed: " << x.what() << "\n";
  }
}

// Writes chunk sizes for the chunked encoding. Digits are found lowest first and put in front; the
// do-while makes 0 come out as "0" rather than as empty text.
std::string fmt_hex(std::size_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

// Throwing from a completion handler carries the exception out of io_context::run() and so to its
// caller.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// How a connection's request loop ended.
enum class Ending { orderly, drop };

// Appends whatever has arrived, at most 64 KiB. as_tuple turns errors into values, so a closed
// peer gives false instead of an exception.
template <typename Stream>
asio::awaitable<bool> read_more(Stream& stream, std::string& buffer) {
  std::array<char, 64 * 1024> chunk;
  const auto [ec, n] =
      co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  buffer.append(chunk.data(), n);
  co_return true;
}

template <typename Stream>
asio::awaitable<void> write_response(Stream& stream, const HttpResponse& response,
                                     bool keep_alive) {
  const std::string head = render_head(response, keep_alive);
  // Both buffers only point at their text, so head and response must live until the write
  // completes. A write error is not reported to the caller.
  const std::array<asio::const_buffer, 2> bytes = {asio::buffer(head), asio::buffer(response.body)};
  co_await asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
}

// The head at once, then the body a byte at a time, one per `interval_ms`; false when the client
// went away first.
template <typename Stream>
asio::awaitable<bool> write_dripping(Stream& stream, const HttpResponse& response, bool keep_alive,
                                     int interval_ms) {
  const std::string head = render_head(response, keep_alive);
  auto [head_error, head_size] =
      co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (head_error) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const char& byte : response.body) {
    // The wait comes before each byte, the first included, so a body of 20 bytes at 100 ms takes
    // at least two seconds.
    timer.expires_after(std::chrono::milliseconds(interval_ms));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await asio::async_write(stream, asio::buffer(&byte, 1),
                                                    asio::as_tuple(asio::use_awaitable));
    if (error) co_return false;
  }
  co_return true;
}

// A 200 answer with a chunked body of page text that never ends; returns when the client goes
// away.
template <typename Stream>
asio::awaitable<void> write_endless_body(Stream& stream) {
  const std::string opening = R"({"result":{"data":[)";
  // The opening goes out with the head as the first chunk; its 19 bytes are announced as "13" in
  // hexadecimal.
  const std::string head =
      "HTTP/1.1 200 OK\r\nServer: quvela_api_simulator\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      fmt_hex(opening.size()) + "\r\n" + opening + "\r\n";
  auto [head_error, head_size] =
      co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (head_error) co_return;
  // Each record has 17 bytes, so the loop stops at 3840 of them, exactly 0xFF00 bytes, and the
  // size line reads "ff00". The chunk is built once and sent repeatedly; as no zero-size chunk
  // follows, the client never sees the body end.
  std::string records;
  while (records.size() < 0xFF00) records += R"({"id":"endless"},)";
  const std::string chunk = fmt_hex(records.size()) + "\r\n" + records + "\r\n";
  for (;;) {
    auto [error, size] = co_await asio::async_write(stream, asio::buffer(chunk),
                                                    asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

// Serves requests until the peer closes, a request asks to close, or a fault drops the connection.
template <typename Stream>
asio::awaitable<Ending> serve_requests(Stream& stream, Simulator& simulator, bool control_only,
                                       bool verbose) {
  // Outlives the single request: bytes that arrive beyond one request stay here and begin the
  // next.
  std::string buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    RequestHead head = read_request_head(buffer);
    // The head is parsed again from the start after each read. The buffer cannot grow without
    // bound here, since a head over MAX_HEAD_SIZE turns bad. A peer that closes between requests
    // also ends as a drop.
    while (head.status == RequestHead::Status::incomplete) {
      if (!co_await read_more(stream, buffer)) co_return Ending::drop;
      head = read_request_head(buffer);
    }
    // Responses are named locals: GCC 12 destroys a braced temporary inside a co_await expression
    // twice.
    if (head.status == RequestHead::Status::bad) {
      HttpResponse refusal;
      refusal.status = 400;
      refusal.body = error_body("BadRequestException", 40000, head.error);
      co_await write_response(stream, refusal, false);
      co_return Ending::orderly;
    }
    HttpRequest& request = head.request;
    const bool control = request.path().starts_with("/__control/");
    if (head.body_size > (control ? MAX_CONTROL_BODY_SIZE : MAX_LOG_BODY_SIZE)) {
      // Read (and drop) a body of reasonable size first: closing on unread data would reset the
      // connection before the client reads the answer.
      const std::string* expect = request.header("Expect");
      // A client that sent this header holds its body back until told to go on, so waiting for the
      // body would stall both sides.
      const bool body_follows = !(expect && *expect == "100-continue");
      for (std::size_t unread = head.head_size + head.body_size;
           body_follows && unread <= MAX_DISCARDED_BODY_SIZE;) {
        // `unread` counts the bytes still due, those in the buffer included. Each pass subtracts
        // what the buffer holds and empties it, so memory stays small; the loop ends once the
        // buffer covers the rest.
        if (buffer.size() >= unread) break;
        unread -= buffer.size();
        buffer.clear();
        if (!co_await read_more(stream, buffer)) co_return Ending::drop;
      }
      HttpResponse refusal;
      refusal.status = 413;
      refusal.body = error_body("BadRequestException", 41300, "Request body is too large.");
      co_await write_response(stream, refusal, false);
      co_return Ending::orderly;
    }
    const std::size_t total = head.head_size + head.body_size;
    const std::string* expect = request.header("Expect");
    // Skipped when the body has already arrived in full, as the client is then not waiting for
    // permission.
    if (expect && *expect == "100-continue" && buffer.size() < total) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(go_on), asio::as_tuple(asio::use_awaitable));
    }
    buffer.reserve(total);
    while (buffer.size() < total)
      if (!co_await read_more(stream, buffer)) co_return Ending::drop;
    // The body is copied out before the erase, which leaves a following request at the front of
    // the buffer, where the next pass parses it.
    request.body.assign(buffer, head.head_size, head.body_size);
    buffer.erase(0, total);

    // The request is handled before any delay, so its effect on the simulator is in place while
    // the client still waits. The timer suspends this connection alone.
    const Outcome outcome = simulator.handle(request, control_only);
    if (verbose) {
      std::cerr << "request: method=" << request.method << " path=" << request.path()
                << " status=" << (outcome.response ? outcome.response->status : 0) << "\n";
    }
    if (outcome.delay_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(outcome.delay_ms));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Tested before the response is looked at, so this outcome needs none. The body has no end, so
    // the connection cannot be used again.
    if (outcome.endless_body) {
      co_await write_endless_body(stream);
      co_return Ending::drop;
    }
    if (!outcome.response) co_return Ending::orderly;  // closed without an answer
    const bool keep_alive = request.keep_alive();
    if (outcome.drip_ms > 0) {
      if (!co_await write_dripping(stream, *outcome.response, keep_alive, outcome.drip_ms))
        co_return Ending::drop;
      if (!keep_alive) co_return Ending::orderly;
      continue;
    }
    co_await write_response(stream, *outcome.response, keep_alive);
    if (!keep_alive) co_return Ending::orderly;
  }
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, Simulator& simulator,
                                bool verbose) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  const auto [handshake_error] = co_await stream.async_handshake(
      asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) {
    // Each accepted connection is reported to the simulator once, either as a failed handshake or
    // as an established connection.
    simulator.on_tls_handshake_failure();
    co_return;
  }
  simulator.on_tls_connection();
  if (co_await serve_requests(stream, simulator, false, verbose) == Ending::orderly) {
    // Send close_notify, so that a client sees a clean end rather than a broken connection, but do
    // not wait long for the peer's answer.
    asio::steady_timer limit(stream.get_executor(), std::chrono::seconds(1));
    // The operator finishes with whichever side completes first and cancels the other, so a silent
    // peer holds the connection for about a second at most.
    co_await (stream.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
}

asio::awaitable<void> serve_plain(tcp::socket socket, Simulator& simulator, bool verbose) {
  // Passing true marks requests from this port as control only. The Ending is ignored because
  // plain TCP has no closing message to send.
  co_await serve_requests(socket, simulator, true, verbose);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// An accept that fails (out of file descriptors, say) is tried again after
// this pause rather than in a busy loop.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(50);

asio::awaitable<void> accept_tls(tcp::acceptor& acceptor, asio::ssl::context& tls,
                                 Simulator& simulator, bool verbose) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await utils::pause(ACCEPT_RETRY_PAUSE);
      continue;
    }
    // Without this, the system could hold back and merge the small writes of a dripping body. A
    // failure to set it is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // The handshake runs inside the spawned coroutine, so a slow client does not hold up further
    // accepts. The TLS context and simulator are passed by reference and must outlive it.
    asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), tls, simulator, verbose),
                   report_connection_failure);
  }
}

asio::awaitable<void> accept_plain(tcp::acceptor& acceptor, Simulator& simulator, bool verbose) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await utils::pause(ACCEPT_RETRY_PAUSE);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_plain(std::move(socket), simulator, verbose),
                   report_connection_failure);
  }
}

}  // namespace

// Only starts the loops and returns; connections are served while the io_context runs. A null
// control acceptor leaves the control port out.
void start_serving(tcp::acceptor& https_acceptor, asio::ssl::context& tls,
                   tcp::acceptor* control_acceptor, Simulator& simulator, bool verbose) {
  // The accept loops never end on their own; a failure in one is a bug that must stop the process.
  asio::co_spawn(https_acceptor.get_executor(), accept_tls(https_acceptor, tls, simulator, verbose),
                 rethrow);
  if (control_acceptor) {
    asio::co_spawn(control_acceptor->get_executor(),
                   accept_plain(*control_acceptor, simulator, verbose), rethrow);
  }
}

}  // namespace qls::simulator
