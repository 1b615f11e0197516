// The program's HTTP(S) client: libcurl's multi-socket interface driven by the
// program's one Asio event loop, so that requests of every job run
// concurrently over one pool of keep-alive connections. The Admin API client
// is its first user; anything else that speaks HTTP shares it.
//
// Fixed behaviour: HTTP/1.1 only, no redirects, certificate chain and host
// name always verified, nothing taken from the environment (no proxy or
// no-proxy variables, no CA variables, no .netrc).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/http/http_message.hpp"
#include "net/http/http_transport_error.hpp"

namespace qls::net::http {

// The largest response body the client keeps: far above any real page (a
// page of 1,000 records is a few MiB), low enough that an endless or
// hostile body cannot exhaust the process's memory.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = std::size_t{64} << 20;

// A request with a time-out must also make progress: fewer bytes a second
// than this (both ways together), sustained for as long as the time-out
// (rounded up to whole seconds), fail it as a read time-out, so that a body
// dripped a byte at a time cannot keep the idle time-out from running out.
inline constexpr long MIN_TRANSFER_BYTES_PER_SECOND = 1024;
// And it never takes longer in all than this many time-outs (ten minutes for
// the Admin API's 30 s), whatever its rate.
inline constexpr int REQUEST_DEADLINE_TIMEOUTS = 20;

struct HttpClientOptions {
  // "http://[user:password@]host:port" or "https://...": every request goes
  // through this proxy, HTTPS requests as a CONNECT tunnel; user information
  // is sent as Basic proxy authorisation. Absent means direct connections.
  std::optional<std::string> proxy_url;

  // A PEM file of certificates trusted in place of the system's roots, for
  // the origin and an HTTPS proxy alike (the quvela section's ca_file, for an
  // Admin API reached through a TLS-inspecting proxy). Absent: the system
  // roots.
  std::optional<std::string> ca_file;

  // A PEM client certificate (chain) and its unencrypted private key, shown
  // to servers that ask for one (mutual TLS); both or neither.
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;

  // The User-Agent header of every request.
  std::string user_agent = "quvela-log-sync";

  // The name an https origin's certificate is checked against and sent as
  // SNI, where it differs from the URL's host: the request still goes to the
  // URL's host and port, and its Host header names them.
  std::optional<std::string> tls_server_name;

  // Offer nothing below TLS 1.2.
  bool tls_1_2_minimum = false;
};

class HttpClient {
 public:
  // Creates the connection pool; connects nothing yet. Throws
  // std::runtime_error when libcurl cannot be initialised.
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and returns its complete response, whatever the
  // status. `timeout` bounds each phase (connecting, then any silence),
  // the transfer rate and the whole request (see above). Throws
  // HttpTransportError when no response was obtained (kind timeout when one
  // of those bounds ran out; kind body_too_large when the body announced or
  // received passes MAX_RESPONSE_BODY_BYTES: the transfer stops there), and
  // std::invalid_argument for a request that cannot be expressed (a header
  // with a line break). Must be awaited on the client's executor. A
  // cancellation of the awaiting coroutine (terminal, partial or total)
  // abandons the request at once and throws boost::system::system_error
  // (operation_aborted). Safe to call concurrently from many coroutines.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request, HttpTimeout timeout);

  // Abandons requests in flight (their senders get an HttpTransportError of
  // kind `other`) and closes every pooled connection. Idempotent; the
  // destructor calls it.
  void close() noexcept;

  bool is_closed() const noexcept;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qls::net::http
