// A plain-HTTP server on the test's own event loop: it records every request
// it reads and answers as the test's script says (a raw response, silence or
// a close), so the transport's wire behaviour can be checked exactly.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qls::test_support {

struct RecordedRequest {
  std::string head;  // request line and header lines, CRLF separated
  std::string body;
};

// What to do with one request: the raw response bytes to write, or absent to
// close the connection without answering. `hang` keeps it open, silent after
// `raw` (when given).
// `endless` follows `raw` (a head announcing chunked transfer) with chunks of
// body, without end, until the client goes away. A `drip` writes the head of
// `raw` at once, then its body `drip_bytes` at a time, a piece per interval.
struct ScriptedReply {
  std::optional<std::string> raw;
  bool hang = false;
  bool endless = false;
  std::chrono::milliseconds drip{0};
  std::size_t drip_bytes = 1;
};

inline std::string http_response(int status, const std::string& body,
                                 const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ScriptedHttpServer {
 public:
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;

  ScriptedHttpServer(boost::asio::io_context& io, Script script)
      : state_(std::make_shared<State>(io, std::move(script))) {
    boost::asio::co_spawn(io, accept_loop(state_), boost::asio::detached);
  }
  ~ScriptedHttpServer() {
    state_->acceptor.close();
    for (auto& s : state_->sockets) s->close();
  }

  int port() const { return state_->acceptor.local_endpoint().port(); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  const std::vector<RecordedRequest>& requests() const { return state_->requests; }
  int connections() const { return state_->connections; }

 private:
  struct State {
    State(boost::asio::io_context& io, Script s)
        : acceptor(io, {boost::asio::ip::address_v4::loopback(), 0}), script(std::move(s)) {}
    boost::asio::ip::tcp::acceptor acceptor;
    Script script;
    std::vector<RecordedRequest> requests;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets;
    int connections = 0;
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    using boost::asio::use_awaitable;
    for (;;) {
      auto [ec, socket] =
          co_await state->acceptor.async_accept(boost::asio::as_tuple(use_awaitable));
      if (ec) co_return;
      ++state->connections;
      auto shared = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      state->sockets.push_back(shared);
      boost::asio::co_spawn(state->acceptor.get_executor(), serve(state, shared),
                            boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state,
                                            std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::asio::streambuf buffer;
    for (;;) {
      auto [ec, n] = co_await boost::asio::async_read_until(*socket, buffer, "\r\n\r\n",
                                                            as_tuple(use_awaitable));
      if (ec) co_return;
      RecordedRequest request;
      request.head.assign(boost::asio::buffers_begin(buffer.data()),
                          boost::asio::buffers_begin(buffer.data()) + n - 2);
      buffer.consume(n);
      std::size_t length = 0;
      if (auto pos = request.head.find("Content-Length: "); pos != std::string::npos) {
        length = std::stoul(request.head.substr(pos + 16));
      }
      if (buffer.size() < length) {
        auto [ec2, m] = co_await boost::asio::async_read(
            *socket, buffer, boost::asio::transfer_exactly(length - buffer.size()),
            as_tuple(use_awaitable));
        if (ec2) co_return;
      }
      request.body.assign(boost::asio::buffers_begin(buffer.data()),
                          boost::asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);
      state->requests.push_back(request);
      const ScriptedReply reply = state->script(request);
      if (reply.hang && !reply.raw) continue;  // read on; the client gets no answer
      if (!reply.raw) {
        socket->close();
        co_return;
      }
      if (reply.drip.count() > 0) {
        boost::asio::steady_timer timer(socket->get_executor());
        const std::size_t head = reply.raw->find("\r\n\r\n") + 4;
        auto [ec6, h] = co_await boost::asio::async_write(
            *socket, boost::asio::buffer(reply.raw->data(), head), as_tuple(use_awaitable));
        if (ec6) co_return;
        for (std::size_t at = head; at < reply.raw->size(); at += reply.drip_bytes) {
          const std::size_t n = std::min(reply.drip_bytes, reply.raw->size() - at);
          auto [ec5, d] = co_await boost::asio::async_write(
              *socket, boost::asio::buffer(reply.raw->data() + at, n), as_tuple(use_awaitable));
          if (ec5) co_return;
          timer.expires_after(reply.drip);
          co_await timer.async_wait(as_tuple(use_awaitable));
        }
        continue;
      }
      auto [ec3, w] = co_await boost::asio::async_write(*socket, boost::asio::buffer(*reply.raw),
                                                        as_tuple(use_awaitable));
      if (ec3) co_return;
      if (reply.hang) continue;
      if (reply.endless) {
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        for (;;) {
          auto [ec4, c] = co_await boost::asio::async_write(*socket, boost::asio::buffer(chunk),
                                                            as_tuple(use_awaitable));
          if (ec4) co_return;
        }
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace qls::test_support
