/*
 * Serves two read-only HTTP pages from coroutines on the caller's executor. The constructor binds
 * and listens, start() spawns accept_loop, and that spawns one serve task per accepted connection,
 * which reads a header, has answer() build the response and closes. The tasks share the State
 * object through shared_ptr copies and never touch the MetricsServer itself, so they may finish
 * after it is destroyed. No lock guards State; everything that uses it has to run on the loop's
 * thread.
 */
#include "ops/metrics_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <list>

#include "utils/logger.hpp"

namespace qls::ops {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Limits both the read buffer and the parser, so a longer header ends in a read error and the
// connection closes without a response.
constexpr std::size_t MAX_HEADER_BYTES = 8192;

const utils::Logger& logger() {
  static const utils::Logger instance = utils::get_logger("ops.metrics_server");
  return instance;
}

}  // namespace

// Owned jointly by the server and its running tasks, so it lives until the last of them has ended.
struct MetricsServer::State {
  State(asio::any_io_executor executor, MetricsEndpoints e)
      : acceptor(std::move(executor)), endpoints(std::move(e)) {}
  tcp::acceptor acceptor;
  MetricsEndpoints endpoints;
  // Points at streams inside the serve coroutines; each removes its entry before its stream is
  // destroyed. A list keeps the other entries' iterators valid meanwhile.
  std::list<beast::tcp_stream*> open;  // connections being served
  // Set once by stop() and tested after a task resumes, since stop() may have run while it was
  // suspended.
  bool stopped = false;
};

namespace {

// The target must match exactly: "/metrics?x=1" gets 404, and so does a HEAD or POST request for
// "/metrics".
http::response<http::string_body> answer(const http::request_header<>& request,
                                         const MetricsEndpoints& endpoints) {
  http::response<http::string_body> response;
  response.version(11);
  response.keep_alive(false);
  const bool get = request.method() == http::verb::get;
  if (get && request.target() == "/metrics") {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = endpoints.metrics();
  } else if (get && request.target() == "/healthz") {
    auto [healthy, body] = endpoints.health();
    response.result(healthy ? http::status::ok : http::status::service_unavailable);
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body) + "\n";
  } else {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Not found\n";
  }
  // Derives Content-Length from the body, so it must follow the last change to the body.
  response.prepare_payload();
  return response;
}

}  // namespace

// One connection: read the request's header (never its body), answer, close.
// Detached: it catches nothing because nothing in it throws but bad_alloc.
asio::awaitable<void> MetricsServer::serve(std::shared_ptr<State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  const auto registration = state->open.insert(state->open.end(), &stream);
  beast::flat_buffer buffer(MAX_HEADER_BYTES);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(MAX_HEADER_BYTES);
  // One deadline for the whole header, not for each packet, so sending it byte by byte gains a
  // client no time. The write below gets a fresh one.
  stream.expires_after(METRICS_IO_TIMEOUT);
  auto [read_error, read_bytes] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read_bytes;
  // After stop() the endpoint functions must not be called, because the objects they refer to may
  // be gone.
  if (!read_error && !state->stopped) {
    auto response = answer(parser.get(), state->endpoints);
    stream.expires_after(METRICS_IO_TIMEOUT);
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (!write_error) {
      boost::system::error_code ignored;
      // Ends the sending side after a complete response, which tells the client that nothing more
      // follows.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  state->open.erase(registration);
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

asio::awaitable<void> MetricsServer::accept_loop(std::shared_ptr<State> state) {
  while (!state->stopped) {
    auto [error, socket] =
        co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->stopped) break;
    if (error) {
      if (error == asio::error::operation_aborted) break;
      continue;  // a connection that went away before it was taken, too many files: go on
    }
    // With 8 connections registered, a further one is accepted and closed at once rather than left
    // waiting in the backlog.
    if (state->open.size() >= METRICS_MAX_CONNECTIONS) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

MetricsServer::MetricsServer(asio::any_io_executor executor, const config::MetricsConfig& listen,
                             MetricsEndpoints endpoints)
    : state_(std::make_shared<State>(std::move(executor), std::move(endpoints))) {
  const tcp::endpoint endpoint(asio::ip::make_address(listen.address), listen.port);
  state_->acceptor.open(endpoint.protocol());
  // Has to be set before bind() to have an effect; it allows a restart while old connections on
  // the port are still in TIME_WAIT.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(static_cast<int>(METRICS_MAX_CONNECTIONS));
  // Asked of the socket because a configured port 0 is replaced by a real one at bind().
  port_ = state_->acceptor.local_endpoint().port();
}

MetricsServer::~MetricsServer() { stop(); }

// Call before stop(): the log line reads the acceptor's local endpoint, which throws once it is
// closed.
void MetricsServer::start() {
  asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_),
                 [](std::exception_ptr error) {
                   if (error)
                     logger().log(utils::LogLevel::ERROR,
                                  "Metrics server stopped by an unexpected error.", error);
                 });
  logger().info("Metrics server listening: address={} port={}",
                state_->acceptor.local_endpoint().address().to_string(), port_);
}

void MetricsServer::stop() noexcept {
  if (state_->stopped) return;
  // Set before anything is closed, so that each task woken by a close finds it true. The tasks,
  // not this method, remove their entries from `open`.
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (beast::tcp_stream* stream : state_->open) stream->socket().close(ignored);
}

}  // namespace qls::ops
