/*
 * Answers metrics and health requests over plain HTTP. start() takes over a passed socket or binds
 * the configured address, retrying on a timer while the bind fails; success starts accept_loop,
 * which spawns one serve() coroutine per connection for a single request. They share one State
 * through shared_ptr, so it can outlive the server object. stop() and evictions set a flag and
 * close the socket; the coroutine then cleans up when its pending operation fails. The list and
 * counter have no lock, so all this must run on one thread or strand at a time.
 */
#include "ops/metrics_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Bounds both the read buffer and the parser. A longer header ends as a read error, and the
// connection closes without an answer.
constexpr std::size_t MAX_HEADER_BYTES = 8192;

const utils::Logger& logger() {
  static const utils::Logger instance = utils::get_logger("ops.metrics_server");
  return instance;
}

// One connection being served; `waiting` until its request header is read.
struct Connection {
  // Points into the frame of the serve() coroutine, which erases this entry before its stream is
  // destroyed.
  beast::tcp_stream* stream;
  bool waiting = true;
  // Set when accept_loop has closed the socket and already taken the connection off `counted`; the
  // entry itself stays until serve() wakes.
  bool evicted = false;
};

}  // namespace

struct MetricsServer::State {
  State(asio::any_io_executor executor, std::optional<config::MetricsConfig> l, MetricsEndpoints e,
        MetricsServerOptions o)
      : acceptor(executor),
        retry(executor),
        listen(std::move(l)),
        endpoints(std::move(e)),
        options(std::move(o)) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  const std::optional<config::MetricsConfig> listen;
  const MetricsEndpoints endpoints;
  MetricsServerOptions options;
  // A std::list because serve() holds an iterator to its entry across suspensions, while other
  // entries come and go.
  std::list<Connection> open;  // in the order they were accepted
  std::size_t counted = 0;     // open connections not evicted
  // Zero before listening starts and after stop(). Atomic so that port() can be read from another
  // thread.
  std::atomic<unsigned short> port{0};
  bool stopped = false;
};

namespace {

// The target is compared whole, so "/metrics?x=1" gets 404, as does any method other than GET.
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
  // Sets Content-Length from the body, so it has to follow the last change to the body.
  response.prepare_payload();
  return response;
}

// The protocol of a socket, from its bound address.
tcp protocol_of(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "getsockname");
  return address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
}

}  // namespace

// One connection: read the request's header (never its body), answer, close.
// Detached: it catches nothing because nothing in it throws but bad_alloc.
asio::awaitable<void> MetricsServer::serve(std::shared_ptr<State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  const auto connection = state->open.insert(state->open.end(), Connection{&stream});
  ++state->counted;
  beast::flat_buffer buffer(MAX_HEADER_BYTES);
  // empty_body suffices because only the header is read; the target and method are all that
  // answer() needs.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(MAX_HEADER_BYTES);
  stream.expires_after(METRICS_IO_TIMEOUT);
  // as_tuple returns errors as values: a timeout, a client that left and a socket closed by an
  // eviction or stop() all resume here with read_error set.
  auto [read_error, read_bytes] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read_bytes;
  connection->waiting = false;
  // The flags are checked besides the error because the read may have succeeded just before the
  // socket was closed, with this coroutine resuming only afterwards.
  if (!read_error && !state->stopped && !connection->evicted) {
    auto response = answer(parser.get(), state->endpoints);
    // Starts a fresh timeout, so a slow request does not eat into the time for the answer.
    stream.expires_after(METRICS_IO_TIMEOUT);
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (!write_error) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  // An eviction has already lowered the count; lowering it again here would let in more
  // connections than the limit.
  if (!connection->evicted) --state->counted;
  state->open.erase(connection);
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

asio::awaitable<void> MetricsServer::accept_loop(std::shared_ptr<State> state) {
  asio::steady_timer pause(state->acceptor.get_executor());
  while (!state->stopped) {
    auto [error, socket] =
        co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // stop() may have run while the accept was completing; a socket accepted then is closed by its
    // destructor.
    if (state->stopped) break;
    if (error) {
      if (error == asio::error::operation_aborted) break;
      // A connection that went away before it was taken, too many open
      // files: go on, after a pause in case the cause lasts.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (state->counted >= METRICS_MAX_CONNECTIONS) {
      // Room for the newcomer: the oldest connection still waiting for its
      // request with nothing sent yet goes (an idle client's), else the
      // oldest still waiting, else the oldest. A client whose request is on
      // its way but not read yet (its coroutine has not run) is spared: a
      // burst of idle clients reconnecting could otherwise push it out.
      Connection* victim = nullptr;
      int rank = 0;  // 3: idle and silent, 2: waiting, 1: any
      for (Connection& c : state->open) {
        if (c.evicted) continue;
        boost::system::error_code ec;
        // With one connection being answered (1), one with unread bytes (2) and one silent (3),
        // the silent one goes. An error from available() also gives 2, since silence is then not
        // proven.
        const int this_rank =
            !c.waiting ? 1 : (c.stream->socket().available(ec) == 0 && !ec ? 3 : 2);
        // Strictly greater, so among equals the first in the list, the oldest, is kept as victim.
        // Nothing beats 3, hence the early break.
        if (this_rank > rank) {
          victim = &c;
          rank = this_rank;
          if (rank == 3) break;
        }
      }
      if (victim) {
        victim->evicted = true;
        // The place is freed at once, without waiting for the evicted coroutine to wake and erase
        // its entry.
        --state->counted;
        boost::system::error_code ignored;
        victim->stream->socket().close(ignored);
      }
    }
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

MetricsServer::MetricsServer(asio::any_io_executor executor,
                             std::optional<config::MetricsConfig> listen,
                             MetricsEndpoints endpoints, MetricsServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(listen), std::move(endpoints),
                                     std::move(options))) {}

MetricsServer::~MetricsServer() { stop(); }

unsigned short MetricsServer::port() const noexcept { return state_->port.load(); }

bool MetricsServer::try_listen(const std::shared_ptr<State>& state) {
  tcp::acceptor& acceptor = state->acceptor;
  // Read first, because the passed socket is released or reset below and the log messages still
  // need to know which way was taken.
  const bool inherited = state->options.socket.is_open();
  try {
    if (inherited) {
      const int fd = state->options.socket.get();
      acceptor.assign(protocol_of(fd), fd);
      // Given up only after assign() has succeeded; until then options.socket still owns the
      // descriptor, and the handler below can reset it.
      state->options.socket.release();
    } else {
      const tcp::endpoint endpoint(asio::ip::make_address(state->listen->address),
                                   state->listen->port);
      acceptor.open(endpoint.protocol());
      // Lets a restarted process bind while old connections on the port are still in TIME_WAIT.
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen(tcp::acceptor::max_listen_connections);
    }
  } catch (const boost::system::system_error& error) {
    boost::system::error_code ignored;
    // Leaves the acceptor closed, so that a retry can open it again.
    acceptor.close(ignored);
    state->options.socket.reset();  // a passed socket that cannot serve is not tried again
    if (inherited)
      logger().error("Cannot start the metrics server: socket=systemd error={}",
                     error.code().message());
    else
      logger().error("Cannot start the metrics server: listen={}:{} error={}",
                     state->listen->address, state->listen->port, error.code().message());
    return false;
  }
  const tcp::endpoint local = acceptor.local_endpoint();
  // Taken from the bound socket, since a configured port 0 means that the system chooses one.
  state->port = local.port();
  if (inherited)
    logger().info("Metrics server listening on the socket systemd passed: address={} port={}",
                  local.address().to_string(), local.port());
  else
    logger().info("Metrics server listening: address={} port={}", local.address().to_string(),
                  local.port());
  asio::co_spawn(acceptor.get_executor(), accept_loop(state), [](std::exception_ptr error) {
    if (error)
      logger().log(utils::LogLevel::ERROR, "Metrics server stopped by an unexpected error.", error);
  });
  return true;
}

void MetricsServer::schedule_retry(const std::shared_ptr<State>& state) {
  state->retry.expires_after(state->options.bind_retry_interval);
  state->retry.async_wait([state](const boost::system::error_code& error) {
    // Cancelling the timer gives an error, but a handler already queued when stop() is called
    // arrives without one; `stopped` catches that case.
    if (error || state->stopped) return;
    if (!try_listen(state)) schedule_retry(state);
  });
}

// False does not always mean the end: with a configured address, attempts go on in the background,
// and port() turns nonzero once one succeeds.
bool MetricsServer::start() {
  if (state_->stopped) return false;
  if (try_listen(state_)) return true;
  // A socket that systemd passed and that cannot be used is not taken again.
  if (!state_->listen) return false;
  schedule_retry(state_);
  return false;
}

void MetricsServer::stop() noexcept {
  if (state_->stopped) return;
  // Set before anything is closed, so that every coroutine or handler that wakes afterwards sees
  // it. It also makes the destructor's call harmless after an explicit stop().
  state_->stopped = true;
  state_->port = 0;
  boost::system::error_code ignored;
  state_->retry.cancel();
  state_->acceptor.close(ignored);
  // Entries are not erased here: each serve() still holds its iterator and removes its own when it
  // resumes.
  for (Connection& c : state_->open) c.stream->socket().close(ignored);
}

}  // namespace qls::ops
