// A SIEM stand-in for tests, demos and benchmarks: accepts TCP connections on
// 127.0.0.1, appends every byte received to an output file (or discards it),
// counts connections, lines and bytes, and can read at a bounded pace to act
// as a slow receiver, or fail one connection on purpose.
//
//   tcp_line_receiver --port-file PATH [--port N] [--output FILE]
//                     [--stats-file FILE] [--bytes-per-second N]
//                     [--receive-buffer BYTES]
//                     [--reset-after BYTES | --close-after BYTES |
//                      --half-close-after BYTES | --freeze-after BYTES]
//                     [--fault-connection N] [--reset-later SECONDS]
//                     [--tls-cert PEM --tls-key PEM]
//                     [--listen-address ADDRESS] [--connections-log FILE]
//
// --reset-after resets connection N (the first by default) once it has read
// that many bytes (0: right after accepting it); --close-after closes it
// instead (a plain close: the system still resets it when unread bytes are
// left). --half-close-after ends its sending side there instead (a FIN; over
// TLS a close_notify) and --freeze-after only stops reading: either then
// reads nothing more and resets the connection --reset-later seconds later
// (default 3), while its kernel goes on taking bytes into its buffer. The
// faulted connection's partial last line is not written out.
//
// With --tls-cert and --tls-key every connection is TLS: the handshake with
// that certificate, then the same reads of the decrypted bytes; a client's
// close_notify is answered with ours.
//
// --listen-address binds another address than 127.0.0.1 (for a sender in
// another network namespace). --connections-log appends one line per ended
// connection: "ACCEPTED CLOSED BYTES", both times in microseconds of the
// system's monotonic clock (comparable between processes of the machine).
//
// The stats file is rewritten after each connection closes as
// {"connections":N,"lines":N,"bytes":N}. SIGTERM or SIGINT stops it.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

struct Options {
  unsigned short port = 0;
  std::string port_file;
  std::string output;
  std::string stats_file;
  std::uint64_t bytes_per_second = 0;  // 0: as fast as possible
  int receive_buffer = 0;              // 0: the system's default
  enum class Fault { NONE, RESET, CLOSE, HALF_CLOSE, FREEZE } fault = Fault::NONE;
  std::uint64_t fault_after = 0;       // bytes read before the fault
  std::uint64_t fault_connection = 1;  // 1-based
  double reset_later_seconds = 3;      // after a half-close or a freeze
  std::string tls_cert;                // both set: connections are TLS
  std::string tls_key;
  std::string listen_address = "127.0.0.1";
  std::string connections_log;
};

struct Counters {
  std::uint64_t connections = 0;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

class Receiver {
 public:
  explicit Receiver(const Options& options) : options_(options) {
    if (!options_.output.empty()) out_ = std::fopen(options_.output.c_str(), "ab");
    if (!options_.connections_log.empty())
      connections_ = std::fopen(options_.connections_log.c_str(), "ab");
    if (!options_.tls_cert.empty()) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.tls_cert);
      tls_->use_private_key_file(options_.tls_key, ssl::context::pem);
    }
  }
  ~Receiver() {
    if (out_) std::fclose(out_);
    if (connections_) std::fclose(connections_);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls_) {
      co_await receive(socket, socket);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ++counters_.connections;
      write_stats();
      co_return;
    }
    const bool orderly_end = co_await receive(stream, stream.next_layer());
    if (orderly_end) co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  // Reads one connection to its end; true when it ended with the peer's
  // orderly end of stream (for TLS: its close_notify).
  template <typename Stream>
  asio::awaitable<bool> receive(Stream& stream, tcp::socket& socket) {
    bool orderly_end = false;
    const auto accepted = std::chrono::steady_clock::now();
    ++counters_.connections;
    const bool faulted = options_.fault != Options::Fault::NONE &&
                         counters_.connections == options_.fault_connection;
    std::uint64_t received = 0;
    char buf[64 * 1024];
    const std::size_t chunk =
        options_.bytes_per_second
            ? std::min<std::size_t>(sizeof buf, options_.bytes_per_second / 10 + 1)
            : sizeof buf;
    asio::steady_timer pace(socket.get_executor());
    // Each connection's bytes go to the file a whole line at a time, so that
    // lines of connections open at the same time never interleave; a partial
    // last line is written when its connection ends.
    std::string pending;
    bool hold = false;  // a half-close or a freeze: reset later
    try {
      for (;;) {
        std::size_t want = chunk;
        if (faulted) {
          if (received == options_.fault_after) {
            pending.clear();
            hold = options_.fault == Options::Fault::HALF_CLOSE ||
                   options_.fault == Options::Fault::FREEZE;
            if (!hold) fail(socket);
            break;
          }
          want = std::min<std::uint64_t>(want, options_.fault_after - received);
        }
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(buf, want), asio::use_awaitable);
        received += n;
        counters_.bytes += n;
        for (std::size_t i = 0; i < n; ++i) counters_.lines += buf[i] == '\n';
        if (out_) {
          pending.append(buf, n);
          const auto end = pending.rfind('\n');
          if (end != std::string::npos) {
            std::fwrite(pending.data(), 1, end + 1, out_);
            std::fflush(out_);
            pending.erase(0, end + 1);
          }
        }
        if (options_.bytes_per_second) {
          // One pace for all connections together: the next read of any
          // connection waits until the bytes read so far fit the rate.
          paced_until_ = std::max(paced_until_, std::chrono::steady_clock::now()) +
                         std::chrono::microseconds(n * 1'000'000 / options_.bytes_per_second);
          pace.expires_at(paced_until_);
          co_await pace.async_wait(asio::use_awaitable);
        }
      }
    } catch (const boost::system::system_error& e) {
      // The peer closed or reset: the connection is over either way.
      orderly_end = e.code() == asio::error::eof;
    }
    if (out_ && !pending.empty()) {
      std::fwrite(pending.data(), 1, pending.size(), out_);
      std::fflush(out_);
    }
    if (connections_) {
      const auto us = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
      };
      std::fprintf(connections_, "%lld %lld %llu\n", static_cast<long long>(us(accepted)),
                   static_cast<long long>(us(std::chrono::steady_clock::now())),
                   static_cast<unsigned long long>(received));
      std::fflush(connections_);
    }
    write_stats();
    if (hold) {
      if (options_.fault == Options::Fault::HALF_CLOSE) co_await half_close(stream, socket);
      asio::steady_timer later(socket.get_executor());
      later.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(options_.reset_later_seconds)));
      co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    }
    co_return orderly_end;
  }

  // Ends the sending side and reads nothing more: a FIN, or over TLS a
  // close_notify (the shutdown writes it, then finds the receiving side shut
  // and ends without reading).
  template <typename Stream>
  static asio::awaitable<void> half_close(Stream& stream, tcp::socket& socket) {
    boost::system::error_code ignored;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      socket.shutdown(tcp::socket::shutdown_receive, ignored);
      co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
  }

  void fail(tcp::socket& socket) const {
    boost::system::error_code ignored;
    // Lingering for zero seconds turns the close into a reset.
    if (options_.fault == Options::Fault::RESET)
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  void write_stats() const {
    if (options_.stats_file.empty()) return;
    const std::string tmp = options_.stats_file + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << "{\"connections\":" << counters_.connections << ",\"lines\":" << counters_.lines
        << ",\"bytes\":" << counters_.bytes << "}\n";
    }
    std::rename(tmp.c_str(), options_.stats_file.c_str());
  }

 private:
  const Options& options_;
  std::unique_ptr<ssl::context> tls_;
  std::FILE* out_ = nullptr;
  std::FILE* connections_ = nullptr;
  Counters counters_;
  std::chrono::steady_clock::time_point paced_until_{};
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Receiver& receiver) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), receiver.serve(std::move(socket)), asio::detached);
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port")
      o.port = static_cast<unsigned short>(std::stoul(value()));
    else if (arg == "--port-file")
      o.port_file = value();
    else if (arg == "--output")
      o.output = value();
    else if (arg == "--stats-file")
      o.stats_file = value();
    else if (arg == "--bytes-per-second")
      o.bytes_per_second = std::stoull(value());
    else if (arg == "--receive-buffer")
      o.receive_buffer = std::stoi(value());
    else if (arg == "--reset-after" || arg == "--close-after" || arg == "--half-close-after" ||
             arg == "--freeze-after") {
      o.fault = arg == "--reset-after"        ? Options::Fault::RESET
                : arg == "--close-after"      ? Options::Fault::CLOSE
                : arg == "--half-close-after" ? Options::Fault::HALF_CLOSE
                                              : Options::Fault::FREEZE;
      o.fault_after = std::stoull(value());
    } else if (arg == "--reset-later")
      o.reset_later_seconds = std::stod(value());
    else if (arg == "--fault-connection")
      o.fault_connection = std::stoull(value());
    else if (arg == "--tls-cert")
      o.tls_cert = value();
    else if (arg == "--tls-key")
      o.tls_key = value();
    else if (arg == "--listen-address")
      o.listen_address = value();
    else if (arg == "--connections-log")
      o.connections_log = value();
    else {
      std::cerr << "unknown option " << arg << "\n";
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address(options.listen_address), options.port);
  tcp::acceptor acceptor(io, endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  // A small receive window keeps a slow receiver slow: the sender cannot park
  // megabytes in the kernel and call them delivered.
  if (options.receive_buffer > 0)
    acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  acceptor.bind(endpoint);
  acceptor.listen();
  Receiver receiver(options);
  receiver.write_stats();
  if (!options.port_file.empty()) {
    const std::string tmp = options.port_file + ".tmp";
    std::ofstream(tmp) << acceptor.local_endpoint().port() << "\n";
    std::rename(tmp.c_str(), options.port_file.c_str());
  } else {
    std::cout << acceptor.local_endpoint().port() << std::endl;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, receiver), asio::detached);
  io.run();
  receiver.write_stats();
  return 0;
}
