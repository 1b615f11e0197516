// TLS connections to a SIEM target (RFC 5425): TCP, then a TLS 1.2 or later
// handshake that sends the server name (SNI) and verifies the receiver's
// certificate against the trust anchors and that name, with a client
// certificate when the target has one. OpenSSL works on the socket itself.
// The same delivery rule as plain TCP, with close_notify for the end of
// stream: written records count once the receiver answered our close_notify
// with its own (or its end of stream), having acknowledged every byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string>

#include "config/model/config.hpp"
#include "siem/tcp/tcp_line_transport.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_session_st;

namespace qls::siem {

// A failure of the TLS layer; what() and explanation() name its cause, e.g.
// "TLS certificate verification failed: certificate has expired", never key
// material.
class TlsError : public boost::system::system_error {
 public:
  TlsError(boost::system::error_code code, std::string explanation)
      : boost::system::system_error(code, explanation), explanation_(std::move(explanation)) {}
  const std::string& explanation() const noexcept { return explanation_; }

 private:
  std::string explanation_;
};

// The target's TLS settings loaded once: trust anchors (the `ca_file`, else
// the system's store), the client certificate and key, TLS 1.2 as the lowest
// version, the key-exchange groups (X25519 first, whatever the host's OpenSSL
// configuration lists), and the name to check. It also keeps, in memory, the
// session to resume on the target's next connection. Used from one thread.
class TlsClientSettings {
 public:
  // Reads the files the target names. Throws exceptions::SiemDeliveryError
  // "Cannot use the TLS settings of SIEM target {hostname}:{port}: {field}
  // '{path}': {reason}." (OpenSSL's reason; never the file's content). An
  // encrypted key is refused, never prompted for.
  explicit TlsClientSettings(const config::TargetConfig& target);
  ~TlsClientSettings();
  TlsClientSettings(const TlsClientSettings&) = delete;
  TlsClientSettings& operator=(const TlsClientSettings&) = delete;

  boost::asio::ssl::context& context() const noexcept { return *context_; }
  // `tls.server_name`, else the target's hostname.
  const std::string& server_name() const noexcept { return server_name_; }

  struct SessionFree {
    void operator()(ssl_session_st* session) const noexcept;
  };
  using Session = std::unique_ptr<ssl_session_st, SessionFree>;
  // A reference to the session to offer for resumption on the next
  // connection, or none. Sessions come only from handshakes these settings
  // verified; a TLS 1.3 ticket is handed out once (each connection brings new
  // ones), a TLS 1.2 session stays for the connections after.
  Session session_to_resume() const;
  // Keeps `session` (taking over the reference) as the one to resume next,
  // in place of any other.
  void keep_session(Session session) const;

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
  std::string server_name_;
  mutable Session session_;
};

// Connects to host and port and completes the handshake (the verification
// included) with these settings. Throws boost::system::system_error for a
// connection failure and TlsError for a refused handshake.
boost::asio::awaitable<std::unique_ptr<TcpConnection>> open_tls_connection(
    std::shared_ptr<const TlsClientSettings> settings, std::string hostname, std::int64_t port);

// A ConnectionFactory that opens TLS connections with these settings.
ConnectionFactory tls_connection_factory(std::shared_ptr<const TlsClientSettings> settings);

}  // namespace qls::siem
