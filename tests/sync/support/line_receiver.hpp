// A real TCP SIEM receiver on 127.0.0.1 inside the test's event loop: accepts
// connections and keeps every line it reads.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace qls::sync::testing_support {

// Turns received bytes into lines only when their connection ends: listen() starts an accept loop
// that spawns one reader per connection, and each reader splits what it has gathered once the peer
// closes or a read fails. Until then lines() shows nothing of that connection. The coroutines hold
// the acceptor and the line list by shared pointer and do not touch the object itself. stop() ends
// the accepting but leaves accepted connections reading, and a later listen() adds to the same
// list.
class LineReceiver {
 public:
  explicit LineReceiver(boost::asio::io_context& io) : io_(io) {}

  // A port that is free now (nothing listens on it after this returns).
  static unsigned short free_port(boost::asio::io_context& io) {
    // Port 0 lets the system pick a free port; the probe closes on return, so listen() can bind
    // that number later.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  void listen(unsigned short port) {
    namespace ip = boost::asio::ip;
    acceptor_ = std::make_shared<ip::tcp::acceptor>(io_);
    ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), port);
    acceptor_->open(endpoint.protocol());
    // Lets listen() bind a port again while connections of an earlier listener linger in
    // TIME_WAIT.
    acceptor_->set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    boost::asio::co_spawn(io_, accept_loop(acceptor_, lines_), boost::asio::detached);
  }

  void stop() {
    if (acceptor_) acceptor_->close();
  }

  const std::vector<std::string>& lines() const { return *lines_; }

 private:
  using Lines = std::shared_ptr<std::vector<std::string>>;

  static boost::asio::awaitable<void> accept_loop(
      std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Lines lines) {
    try {
      for (;;) {
        auto socket = co_await acceptor->async_accept(boost::asio::use_awaitable);
        boost::asio::co_spawn(acceptor->get_executor(), read_all(std::move(socket), lines),
                              boost::asio::detached);
      }
    } catch (const boost::system::system_error&) {
      // closed
    }
  }

  static boost::asio::awaitable<void> read_all(boost::asio::ip::tcp::socket socket, Lines lines) {
    std::string data;
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(
          boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
      data.append(buffer, n);
      if (ec) break;
    }
    std::size_t start = 0;
    // Text after the last newline is dropped: "a\nb\nc" stores a and b. A carriage return stays in
    // its line.
    for (std::size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1)
      lines->push_back(data.substr(start, end - start));
  }

  boost::asio::io_context& io_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  Lines lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace qls::sync::testing_support
