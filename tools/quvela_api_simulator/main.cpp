// quvela_api_simulator: a stand-in for the Quvela Admin API log endpoints over
// HTTPS, with a control interface for faults and records. See README.md.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "options.hpp"
#include "server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace qls::simulator;

namespace {

// Written atomically, so that a test polling the file never reads half a number.
void publish_port(const std::string& path, unsigned short port) {
  if (path.empty()) {
    std::cout << port << std::endl;
    return;
  }
  // The temporary file lies beside the target, so the rename stays on one filesystem and replaces
  // an old file in one step. The inner block closes the stream before that.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write port file " + path);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write port file " + path);
}

asio::ssl::context make_tls_context(const Options& options) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain_file(options.cert_file);
  tls.use_private_key_file(options.key_file, asio::ssl::context::pem);
  return tls;
}

int run(const Options& options) {
  // Declared before the io_context so that it is destroyed after it: coroutines still suspended
  // when run() stops refer to the simulator until the io_context destroys them.
  Simulator simulator(options.credentials, options.max_clock_skew, options.data);
  asio::io_context io(1);
  asio::ssl::context tls = make_tls_context(options);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Constructing an acceptor binds and listens, so a port already in use throws here. With port 0
  // the system picks one, which is why the published number is read back from local_endpoint().
  tcp::acceptor https(io,
                      tcp::endpoint(asio::ip::make_address(options.listen_address), options.port));
  std::optional<tcp::acceptor> control;
  if (options.control_port) control.emplace(io, tcp::endpoint(loopback, *options.control_port));

  start_serving(https, tls, control ? &*control : nullptr, simulator, options.verbose);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  // Both ports already listen at this point. The control port is published first, so a test that
  // sees the HTTPS port file finds the control port file in place too.
  if (control) publish_port(options.control_port_file, control->local_endpoint().port());
  publish_port(options.port_file, https.local_endpoint().port());
  io.run();
  return 0;
}

}  // namespace

// Exit status 2 means a bad command line, 1 another failure. UsageError is itself a
// std::exception, so its handler must come first.
int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const UsageError& e) {
    std::cerr << "quvela_api_simulator: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quvela_api_simulator: " << e.what() << "\n";
    return 1;
  }
}
