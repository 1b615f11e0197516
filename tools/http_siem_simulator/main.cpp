// http_siem_simulator: a stand-in for the HTTP receivers of SIEMs (Splunk's
// HTTP Event Collector, Elasticsearch's bulk API, a plain NDJSON endpoint),
// built from their public API documents, for tests and benchmarks. See
// README.md.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>

#include "server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace qls::siem_simulator;

namespace {

constexpr const char* DEFAULT_TOKEN = "test-http-token";

// Kept apart from other runtime errors so that main can return 2 for a wrong command line and 1
// for a failure while starting or running. It derives from std::runtime_error, so main must catch
// it before std::exception.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string kind;
  unsigned short port = 0;
  std::string port_file;
  // Absent means that no control port is opened. Zero is a real request: the system then picks a
  // free port, which run reads back from the acceptor and publishes.
  std::optional<unsigned short> control_port;
  std::string control_port_file;
  std::string tls_cert, tls_key, tls_client_ca;
  ServiceOptions service;
  bool verbose = false;
};

// std::from_chars stops at the first character that is not a digit, so the pointer test is what
// refuses "80x". Empty text and "-1" fail through ec, and "70000" parses but fails the range test.
unsigned short port_number(const std::string& option, const std::string& text) {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535)
    throw UsageError(option + " needs a port number from 0 to 65535");
  return static_cast<unsigned short>(value);
}

// A file without a single line throws, while a file that starts with a line break gives an empty
// token, which parse then judges by kind.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw std::runtime_error("cannot read token file " + path);
  // std::getline strips only the line feed, so a file with CRLF endings would otherwise leave a
  // carriage return in the token and no header would match it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Options parse(int argc, char** argv) {
  Options o;
  const char* env_token = std::getenv("QLS_SIM_HTTP_TOKEN");
  // A variable that is set but empty counts as unset. A later --token-file replaces whichever
  // value is chosen here.
  o.service.token = env_token && *env_token ? env_token : DEFAULT_TOKEN;
  // ServiceOptions starts with this true, so it must be switched off here for --require-token to
  // have a meaning.
  o.service.require_token = false;
  bool no_token = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option. The value is not inspected: in "--port-file --verbose" the file is named
    // "--verbose".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--kind") {
      o.kind = value();
    } else if (arg == "--port") {
      o.port = port_number(arg, value());
    } else if (arg == "--port-file") {
      o.port_file = value();
    } else if (arg == "--control-port") {
      o.control_port = port_number(arg, value());
    } else if (arg == "--control-port-file") {
      o.control_port_file = value();
    } else if (arg == "--tls-cert") {
      o.tls_cert = value();
    } else if (arg == "--tls-key") {
      o.tls_key = value();
    } else if (arg == "--tls-client-ca") {
      o.tls_client_ca = value();
    } else if (arg == "--token-file") {
      o.service.token = first_line(value());
    } else if (arg == "--require-token") {
      o.service.require_token = true;
    } else if (arg == "--no-token") {
      no_token = true;
    } else if (arg == "--path-prefix") {
      o.service.path_prefix = value();
      // Simulator::handle cuts the prefix off the path as text, so with "/siem" the path "/siem/x"
      // leaves "/x". A lone "/" is refused because it also ends with a slash.
      if (!o.service.path_prefix.starts_with('/') || o.service.path_prefix.ends_with('/'))
        throw UsageError("--path-prefix needs a path that starts with / and does not end with /");
    } else if (arg == "--acknowledgement") {
      o.service.acknowledgement = true;
    } else if (arg == "--index") {
      o.service.indexes.push_back(value());
    } else if (arg == "--no-store") {
      o.service.store = false;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  // An omitted --kind leaves the string empty and is refused here too.
  if (o.kind != "splunk_hec" && o.kind != "elasticsearch" && o.kind != "ndjson")
    throw UsageError("--kind needs splunk_hec, elasticsearch or ndjson");
  if (o.tls_cert.empty() != o.tls_key.empty())
    throw UsageError("--tls-cert and --tls-key go together");
  if (!o.tls_client_ca.empty() && o.tls_cert.empty())
    throw UsageError("--tls-client-ca needs --tls-cert and --tls-key");
  // Applied after the loop, so --no-token wins over --token-file in whatever order the two are
  // given.
  if (no_token) o.service.token.clear();
  if (o.service.token.empty() && o.kind == "splunk_hec")
    throw UsageError("the collector needs a token");
  return o;
}

// Written atomically, so that a test polling the file never reads half a number.
void publish_port(const std::string& path, unsigned short port) {
  if (path.empty()) {
    // std::endl flushes, so a parent process reading through a pipe sees the number at once.
    std::cout << port << std::endl;
    return;
  }
  // The temporary file lies beside the target, which keeps the rename within one directory.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    // A failed open also shows up here, since the stream is then already in a failed state. The
    // inner scope closes the file before it is renamed.
    if (!out.flush()) throw std::runtime_error("cannot write port file " + path);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write port file " + path);
}

int run(const Options& o) {
  auto make = o.kind == "splunk_hec"      ? &make_hec_service
              : o.kind == "elasticsearch" ? &make_bulk_service
                                          : &make_ndjson_service;
  // Declared before io and so destroyed after it: connection coroutines that io still holds at
  // shutdown refer to the simulator.
  Simulator simulator(o.service, make);
  // One thread runs this context, so the simulator's counters, log and fault queue need no locks.
  asio::io_context io(1);
  std::optional<asio::ssl::context> tls;
  if (!o.tls_cert.empty()) {
    tls.emplace(asio::ssl::context::tls_server);
    // With these versions switched off, TLS 1.2 is the oldest that a client can negotiate.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(o.tls_cert);
    tls->use_private_key_file(o.tls_key, asio::ssl::context::pem);
    if (!o.tls_client_ca.empty()) {
      tls->load_verify_file(o.tls_client_ca);
      // verify_peer alone would still let in a client that sends no certificate; the second flag
      // makes that handshake fail.
      tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor service(io, tcp::endpoint(loopback, o.port));
  std::optional<tcp::acceptor> control;
  if (o.control_port) control.emplace(io, tcp::endpoint(loopback, *o.control_port));
  start_serving(service, tls ? &*tls : nullptr, control ? &*control : nullptr, simulator,
                o.verbose);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  // The acceptors already listen, so a client that connects before io.run waits in the backlog.
  // The control port goes first: whoever sees the service port published can count on the control
  // port being published too.
  if (control) publish_port(o.control_port_file, control->local_endpoint().port());
  publish_port(o.port_file, service.local_endpoint().port());
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const UsageError& e) {
    std::cerr << "http_siem_simulator: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "http_siem_simulator: " << e.what() << "\n";
    return 1;
  }
}
