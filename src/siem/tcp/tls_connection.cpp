#include "siem/tcp/tls_connection.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/tcp/tcp_socket_wait.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

bool is_ip_address(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

// The reason of an OpenSSL error code as its library names it ("wrong
// version number", "tlsv13 alert certificate required").
std::string tls_reason(const boost::system::error_code& ec) {
  if (ec == ssl::error::stream_truncated) return "the receiver closed the connection";
  std::string text = ec.message();
  // Asio appends " (SSL routines)" and the like.
  if (const auto paren = text.find(" ("); paren != std::string::npos) text.resize(paren);
  return text;
}

bool is_tls_category(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == ssl::error::get_stream_category();
}

// The handshake's failure with its cause: the verification result when the
// certificate was refused, else the TLS layer's reason; a plain OS failure
// (a reset, the receiver closing) stays as it is.
[[noreturn]] void throw_handshake_failure(TlsStream& stream, const boost::system::error_code& ec) {
  const long verify = ::SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK)
    throw TlsError(ec, fmt::format("TLS certificate verification failed: {}.",
                                   ::X509_verify_cert_error_string(verify)));
  if (is_tls_category(ec))
    throw TlsError(ec, fmt::format("TLS handshake failed: {}.", tls_reason(ec)));
  if (ec == asio::error::eof)
    throw TlsError(ec, "TLS handshake failed: the receiver closed the connection.");
  throw boost::system::system_error(ec);
}

bool is_abrupt_end(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// A failure after the handshake. TLS-level ones (an alert from the receiver,
// a record it garbled) name their reason. A receiver that ends the
// connection abruptly after a completed handshake has stopped, or checked the
// client certificate (or its absence) only then and refused it: the message
// names both, as nothing on this side can tell them apart.
[[noreturn]] void throw_stream_failure(const boost::system::error_code& ec) {
  if (is_abrupt_end(ec))
    throw TlsError(ec, fmt::format("The receiver ended the TLS connection abruptly ({}), as "
                                   "a receiver does that stops or refuses the client certificate "
                                   "(or its absence).",
                                   ec == asio::error::connection_reset ? "reset"
                                   : ec == asio::error::broken_pipe    ? "broken pipe"
                                                                       : "closed"));
  if (is_tls_category(ec)) throw TlsError(ec, fmt::format("TLS error: {}.", tls_reason(ec)));
  throw boost::system::system_error(ec);
}

class AsioTlsConnection final : public TcpConnection {
 public:
  AsioTlsConnection(std::unique_ptr<TlsStream> stream,
                    std::shared_ptr<const TlsClientSettings> settings)
      : stream_(std::move(stream)), settings_(std::move(settings)) {}

  void write(std::string_view bytes) override { queue_piece(pending_, bytes); }

  asio::awaitable<void> drain(Seconds stall_timeout) override {
    co_await write_pending(stall_timeout);
    boost::system::error_code refused;
    try {
      co_await wait_acknowledged(stream_->next_layer(), stall_timeout);
    } catch (const boost::system::system_error& e) {
      if (!is_abrupt_end(e.code())) throw;
      refused = e.code();
    }
    if (refused) throw_stream_failure(refused);
    acknowledged_ = true;
  }

  void close() override {}

  asio::awaitable<void> wait_closed() override {
    auto& socket = stream_->next_layer();
    if (!socket.is_open()) co_return;
    if (!acknowledged_) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    // Our close_notify, then the receiver's answer: its own close_notify, or
    // its end of stream (receivers that skip the alert). A reset or an alert
    // means it refused what it had acknowledged.
    auto [ec] = co_await stream_->async_shutdown(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code close_ec;
    socket.close(close_ec);
    if (!ec || ec == ssl::error::stream_truncated || ec == asio::error::eof) co_return;
    throw_stream_failure(ec);
  }

 private:
  // TLS records are written one piece at a time (the stream encrypts from a
  // single buffer); each write that makes no progress for the stall time-out
  // ends the send.
  asio::awaitable<void> write_pending(Seconds stall_timeout) {
    asio::steady_timer timer(stream_->get_executor());
    for (const std::string_view piece : pending_) {
      std::size_t offset = 0;
      while (offset < piece.size()) {
        auto [ec, written] = co_await write_within(
            stream_->next_layer(), timer, stall_timeout,
            stream_->async_write_some(asio::buffer(piece.data() + offset, piece.size() - offset),
                                      asio::as_tuple(asio::use_awaitable)));
        if (ec) throw_stream_failure(ec);
        offset += written;
      }
    }
    pending_.clear();
  }

  std::unique_ptr<TlsStream> stream_;
  std::shared_ptr<const TlsClientSettings> settings_;  // outlives the stream's SSL
  std::vector<std::string_view> pending_;
  bool acknowledged_ = false;
};

[[noreturn]] void refuse_file(const config::TargetConfig& target, std::string_view field,
                              const std::string& path, const boost::system::system_error& e) {
  std::string reason = tls_reason(e.code());
  if (reason.empty()) reason = "cannot be loaded";
  throw exceptions::SiemDeliveryError(
      fmt::format("Cannot use the TLS settings of SIEM target {}:{}: {} '{}': {}.", target.hostname,
                  target.port, field, path, reason));
}

// The target's `tls` keys; none for a target of another protocol.
const config::TargetTlsConfig& tls_keys(const config::TargetConfig& target) {
  static const config::TargetTlsConfig none;
  const auto* settings = target.settings_of<config::TlsTargetSettings>();
  return settings ? settings->tls : none;
}

}  // namespace

TlsClientSettings::TlsClientSettings(const config::TargetConfig& target)
    : context_(std::make_unique<ssl::context>(ssl::context::tls_client)),
      server_name_(tls_keys(target).server_name.value_or(target.hostname)) {
  const config::TargetTlsConfig& tls = tls_keys(target);
  ::SSL_CTX_set_min_proto_version(context_->native_handle(), TLS1_2_VERSION);
  // An encrypted key fails to load instead of prompting on a terminal.
  context_->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  context_->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  try {
    if (tls.ca_file)
      context_->load_verify_file(*tls.ca_file);
    else
      context_->set_default_verify_paths();
  } catch (const boost::system::system_error& e) {
    refuse_file(target, "tls.ca_file", tls.ca_file.value_or("(system trust store)"), e);
  }
  if (tls.cert_file && tls.key_file) {
    try {
      context_->use_certificate_chain_file(*tls.cert_file);
    } catch (const boost::system::system_error& e) {
      refuse_file(target, "tls.cert_file", *tls.cert_file, e);
    }
    try {
      context_->use_private_key_file(*tls.key_file, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      refuse_file(target, "tls.key_file", *tls.key_file, e);
    }
  }
}

TlsClientSettings::~TlsClientSettings() = default;

asio::awaitable<std::unique_ptr<TcpConnection>> open_tls_connection(
    std::shared_ptr<const TlsClientSettings> settings, std::string hostname, std::int64_t port) {
  auto stream =
      std::make_unique<TlsStream>(co_await connect_tcp_socket(hostname, port), settings->context());
  const std::string& name = settings->server_name();
  const bool ip_name = is_ip_address(name);
  // RFC 6066: SNI carries host names only, never address literals.
  if (!ip_name) ::SSL_set_tlsext_host_name(stream->native_handle(), name.c_str());
  stream->set_verify_callback([name, ip_name](bool preverified, ssl::verify_context& context) {
    if (!preverified) return false;
    X509_STORE_CTX* store = context.native_handle();
    if (::X509_STORE_CTX_get_error_depth(store) > 0) return true;
    // Subject alternative names first; the common name only when there are
    // no DNS names.
    if (ssl::host_name_verification(name)(preverified, context)) return true;
    // Recorded, so that the handshake's failure can name it.
    ::X509_STORE_CTX_set_error(
        store, ip_name ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    return false;
  });
  auto [ec] = co_await stream->async_handshake(ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) throw_handshake_failure(*stream, ec);
  co_return std::make_unique<AsioTlsConnection>(std::move(stream), std::move(settings));
}

ConnectionFactory tls_connection_factory(std::shared_ptr<const TlsClientSettings> settings) {
  return [settings = std::move(settings)](std::string hostname, std::int64_t port) {
    return open_tls_connection(settings, std::move(hostname), port);
  };
}

}  // namespace qls::siem
