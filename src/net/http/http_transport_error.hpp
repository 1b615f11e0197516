// The failure the HTTP client reports when a request produced no response at
// all: what kind of failure it was (which decides whether a retry may help),
// whether TLS was involved, and a stable short name for log lines.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qls::net::http {

enum class HttpTransportErrorKind {
  // A connect, read, write or connection-pool time-out ran out.
  timeout,
  // Connecting (name resolution, TCP, proxy tunnel, TLS handshake), reading,
  // writing or closing failed at the network level.
  network,
  // Anything else before a response: a protocol violation by either side (a
  // server that closes without answering included), a refusal by the proxy,
  // an unsupported URL, an undecodable body.
  other,
  // The response body (announced or received) passed
  // MAX_RESPONSE_BODY_BYTES; the transfer was abandoned there.
  body_too_large,
};

// "timeout", "network", "other", "body_too_large".
std::string_view to_string(HttpTransportErrorKind kind) noexcept;

class HttpTransportError : public std::runtime_error {
 public:
  // `type_name` is identifier-like ("connect_timeout", "read_error"); the
  // message is the transport's own description and never holds credentials.
  HttpTransportError(HttpTransportErrorKind kind, std::string type_name, bool caused_by_tls,
                     const std::string& message)
      : std::runtime_error(message),
        kind_(kind),
        type_name_(std::move(type_name)),
        caused_by_tls_(caused_by_tls) {}

  HttpTransportErrorKind kind() const noexcept { return kind_; }
  // Stable per distinct failure; written into log lines as `error_type`.
  const std::string& type_name() const noexcept { return type_name_; }
  // True when a TLS-layer error (handshake, certificate verification, TLS
  // record) led to the failure.
  bool caused_by_tls() const noexcept { return caused_by_tls_; }

 private:
  HttpTransportErrorKind kind_;
  std::string type_name_;
  bool caused_by_tls_;
};

}  // namespace qls::net::http
