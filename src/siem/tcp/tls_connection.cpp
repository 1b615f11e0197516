#include "siem/tcp/tls_connection.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/tcp/tcp_socket_wait.hpp"
#include "utils/capture.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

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
[[noreturn]] void throw_handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = ::SSL_get_verify_result(ssl);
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
// names both, as nothing on this side can tell them apart. An end of stream
// that proves no delivery says what was missing.
[[noreturn]] void throw_stream_failure(const boost::system::error_code& ec) {
  if (is_abrupt_end(ec))
    throw TlsError(ec, fmt::format("The receiver ended the TLS connection abruptly ({}), as "
                                   "a receiver does that stops or refuses the client certificate "
                                   "(or its absence).",
                                   ec == asio::error::connection_reset ? "reset"
                                   : ec == asio::error::broken_pipe    ? "broken pipe"
                                                                       : "closed"));
  if (is_tls_category(ec)) throw TlsError(ec, fmt::format("TLS error: {}.", tls_reason(ec)));
  if (ec.category() == delivery_proof_category()) {
    switch (static_cast<DeliveryProofError>(ec.value())) {
      case DeliveryProofError::ended_before_ours:
        throw TlsError(ec,
                       "The receiver ended the TLS connection before the program's "
                       "close_notify.");
      case DeliveryProofError::ended_before_acknowledging:
        throw TlsError(ec,
                       "The receiver ended the TLS connection before it had acknowledged "
                       "every byte and the program's close_notify.");
      case DeliveryProofError::no_end_of_stream:
        throw TlsError(ec,
                       "The receiver acknowledged every byte but answered the program's "
                       "close_notify neither with its own nor with an end of stream within "
                       "the close time-out.");
    }
  }
  throw boost::system::system_error(ec);
}

struct SslFree {
  void operator()(SSL* ssl) const noexcept { ::SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// The name the receiver's certificate must hold, read by the verification
// callback through the SSL's application data.
struct PeerName {
  std::string name;
  bool ip = false;
};

// Chain errors stand as OpenSSL found them; the end entity must then match
// the name: its subject alternative names, the common name only when there
// are no DNS names, an address against the IP names. A mismatch is recorded,
// so that the handshake's failure can name it.
int verify_peer(int preverified, X509_STORE_CTX* store) {
  if (!preverified) return 0;
  if (::X509_STORE_CTX_get_error_depth(store) > 0) return 1;
  auto* ssl = static_cast<SSL*>(
      ::X509_STORE_CTX_get_ex_data(store, ::SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* peer = static_cast<const PeerName*>(SSL_get_app_data(ssl));
  X509* cert = ::X509_STORE_CTX_get_current_cert(store);
  const bool match =
      peer->ip ? ::X509_check_ip_asc(cert, peer->name.c_str(), 0) == 1
               : ::X509_check_host(cert, peer->name.data(), peer->name.size(), 0, nullptr) == 1;
  if (match) return 1;
  ::X509_STORE_CTX_set_error(
      store, peer->ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// What an OpenSSL call on the socket returned, what it asks for next, or how
// it failed.
struct SslOutcome {
  int result = 0;
  int error = SSL_ERROR_NONE;      // SSL_get_error's verdict, NONE for a positive result
  boost::system::error_code code;  // the failure, when `error` is neither NONE nor WANT_*
};

// Runs one OpenSSL call on `ssl` and classifies its result as Asio's TLS
// streams do: OpenSSL's error code, stream_truncated for an end of stream
// without close_notify, eof for a close_notify, or the OS error.
template <typename Call>
SslOutcome ssl_call(SSL* ssl, Call call) {
  ::ERR_clear_error();
  errno = 0;
  const int result = call();
  const int os_error = errno;
  SslOutcome out{result, result > 0 ? SSL_ERROR_NONE : ::SSL_get_error(ssl, result), {}};
  switch (out.error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      break;
    case SSL_ERROR_ZERO_RETURN:
      out.code = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (const unsigned long e = ::ERR_get_error())
        out.code = {static_cast<int>(e), asio::error::get_ssl_category()};
      else if (os_error != 0)
        out.code = {os_error, boost::system::system_category()};
      else
        out.code = ssl::error::stream_truncated;
      break;
    case SSL_ERROR_SSL: {
      const unsigned long e = ::ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        out.code = ssl::error::stream_truncated;
      else
        out.code = {static_cast<int>(e), asio::error::get_ssl_category()};
      break;
    }
    default:
      out.code = ssl::error::unexpected_result;
      break;
  }
  return out;
}

// A write to a connection the receiver has closed raises SIGPIPE, which would
// end the process: OpenSSL's socket BIO, but writing with MSG_NOSIGNAL (the
// failure then comes back as EPIPE, like Asio's own sends).
int send_without_sigpipe(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = ::BIO_s_socket();
    BIO_METHOD* m = ::BIO_meth_new(
        ::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qls socket");
    if (!m) throw std::bad_alloc();
    ::BIO_meth_set_write(m, send_without_sigpipe);
    ::BIO_meth_set_read(m, ::BIO_meth_get_read(socket));
    ::BIO_meth_set_puts(m, ::BIO_meth_get_puts(socket));
    ::BIO_meth_set_ctrl(m, ::BIO_meth_get_ctrl(socket));
    ::BIO_meth_set_create(m, ::BIO_meth_get_create(socket));
    ::BIO_meth_set_destroy(m, ::BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

// OpenSSL on the socket itself (no intermediate buffers), the socket in
// non-blocking mode, its waits done by the loop.
class AsioTlsConnection final : public TcpConnection {
 public:
  AsioTlsConnection(tcp::socket socket, Ssl ssl, std::unique_ptr<PeerName> peer,
                    std::shared_ptr<const TlsClientSettings> settings)
      : socket_(std::move(socket)),
        settings_(std::move(settings)),
        peer_(std::move(peer)),
        ssl_(std::move(ssl)) {}

  void write(std::string_view bytes) override { queue_piece(pending_, bytes); }

  // TLS records are written one piece at a time; each write that makes no
  // progress for the stall time-out ends the send.
  asio::awaitable<void> flush(Seconds stall_timeout) override {
    asio::steady_timer timer(socket_.get_executor());
    for (const std::string_view piece : pending_) {
      std::size_t offset = 0;
      while (offset < piece.size()) {
        std::size_t written = 0;
        const SslOutcome out = ssl_call(ssl_.get(), [&] {
          return ::SSL_write_ex(ssl_.get(), piece.data() + offset, piece.size() - offset, &written);
        });
        offset += written;
        co_await wait_as_asked(out, timer, stall_timeout);
      }
    }
    pending_.clear();
  }

  // What the receiver sent since the handshake is read first (session
  // tickets among it): an end of its stream there came before ours. Then our
  // close_notify, at once, and the receiver's answer: its close_notify, or
  // its end of stream (receivers that skip the alert), which must
  // acknowledge every byte of ours.
  asio::awaitable<void> finish(Seconds stall_timeout, Seconds close_timeout) override {
    if (read_and_discard() == StreamRead::END_OF_STREAM) {
      if (!close_notify_received()) throw_stream_failure(asio::error::eof);
      throw_stream_failure(make_error_code(DeliveryProofError::ended_before_ours));
    }
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
      // 0: sent, the receiver's still to come; 1: the receiver's was here.
      const SslOutcome out = ssl_call(ssl_.get(), [&] { return ::SSL_shutdown(ssl_.get()); });
      if (out.result == 1)
        throw_stream_failure(make_error_code(DeliveryProofError::ended_before_ours));
      if (out.result == 0) break;
      co_await wait_as_asked(out, timer, stall_timeout);
    }
    const std::exception_ptr failure = co_await utils::capture(await_answering_end(
        socket_, [this] { return read_and_discard(); }, stall_timeout, close_timeout));
    if (!failure) co_return;
    try {
      std::rethrow_exception(failure);
    } catch (const TlsError&) {
      throw;
    } catch (const boost::system::system_error& e) {
      // The proof's own failures, a time-out, the cancellation. An end of
      // stream too early and without close_notify is the receiver's abrupt
      // end, as when it refuses the client certificate after the handshake.
      if (e.code() == DeliveryProofError::ended_before_acknowledging && !close_notify_received())
        throw_stream_failure(asio::error::eof);
      throw_stream_failure(e.code());
    }
  }

  void close() override { close_socket(socket_); }

  void abort() noexcept override { reset_socket(socket_); }

 private:
  bool close_notify_received() const {
    return (::SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  // Reads without blocking, discarding application data, until the socket
  // has nothing more or the receiver's stream ended (close_notify or end of
  // stream). Throws TlsError for any other failure.
  StreamRead read_and_discard() {
    char discard[16384];
    for (;;) {
      std::size_t n = 0;
      const SslOutcome out = ssl_call(
          ssl_.get(), [&] { return ::SSL_read_ex(ssl_.get(), discard, sizeof discard, &n); });
      switch (out.error) {
        case SSL_ERROR_NONE:
          continue;
        // A write it needs (a key update's answer) is tried again with the
        // next read.
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          return StreamRead::WOULD_BLOCK;
        default:
          if (out.code == asio::error::eof || out.code == ssl::error::stream_truncated)
            return StreamRead::END_OF_STREAM;
          throw_stream_failure(out.code);
      }
    }
  }

  // Waits for what the call asked for, within `timeout`; throws its failure.
  asio::awaitable<void> wait_as_asked(const SslOutcome& out, asio::steady_timer& timer,
                                      Seconds timeout) {
    if (out.error == SSL_ERROR_NONE) co_return;
    if (out.error != SSL_ERROR_WANT_READ && out.error != SSL_ERROR_WANT_WRITE)
      throw_stream_failure(out.code);
    co_await wait_ready(
        socket_, timer,
        out.error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
        timeout);
  }

  tcp::socket socket_;
  std::shared_ptr<const TlsClientSettings> settings_;  // outlives the SSL
  std::unique_ptr<PeerName> peer_;                     // read by the SSL's verification
  Ssl ssl_;
  std::vector<std::string_view> pending_;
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

// OpenSSL's own order of key-exchange groups, but stated here, so that the
// cost of a handshake does not depend on the host's configuration (which may
// put P-384, several times slower, first).
constexpr const char* KEY_EXCHANGE_GROUPS =
    "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

// Where a context keeps its TlsClientSettings (Asio's context owns the
// context's application data).
int settings_index() {
  static const int index = ::SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over each new session: a TLS 1.2 one at the end of the
// handshake, TLS 1.3 tickets as they are read after it.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  const auto* settings = static_cast<const TlsClientSettings*>(
      ::SSL_CTX_get_ex_data(::SSL_get_SSL_CTX(ssl), settings_index()));
  if (!settings || !::SSL_SESSION_is_resumable(session)) return 0;
  settings->keep_session(TlsClientSettings::Session(session));
  return 1;  // the reference is taken
}

}  // namespace

void TlsClientSettings::SessionFree::operator()(ssl_session_st* session) const noexcept {
  ::SSL_SESSION_free(session);
}

TlsClientSettings::Session TlsClientSettings::session_to_resume() const {
  if (!session_) return nullptr;
  if (::SSL_SESSION_get_protocol_version(session_.get()) == TLS1_3_VERSION)
    return std::move(session_);
  ::SSL_SESSION_up_ref(session_.get());
  return Session(session_.get());
}

void TlsClientSettings::keep_session(Session session) const { session_ = std::move(session); }

TlsClientSettings::TlsClientSettings(const config::TargetConfig& target)
    : context_(std::make_unique<ssl::context>(ssl::context::tls_client)),
      server_name_(tls_keys(target).server_name.value_or(target.hostname)) {
  const config::TargetTlsConfig& tls = tls_keys(target);
  SSL_CTX* ctx = context_->native_handle();
  ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (::SSL_CTX_set1_groups_list(ctx, KEY_EXCHANGE_GROUPS) != 1)
    throw exceptions::SiemDeliveryError(fmt::format(
        "Cannot use the TLS settings of SIEM target {}:{}: the key-exchange groups {} are not "
        "available.",
        target.hostname, target.port, KEY_EXCHANGE_GROUPS));
  ::SSL_CTX_set_ex_data(ctx, settings_index(), this);
  ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  ::SSL_CTX_sess_set_new_cb(ctx, keep_new_session);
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
  tcp::socket socket = co_await connect_tcp_socket(hostname, port);
  socket.non_blocking(true);
  Ssl ssl(::SSL_new(settings->context().native_handle()));
  BIO* bio = ssl ? ::BIO_new(socket_bio_method()) : nullptr;
  if (!bio)
    throw boost::system::system_error(static_cast<int>(::ERR_get_error()),
                                      asio::error::get_ssl_category());
  // The socket stays Asio's to close.
  BIO_set_fd(bio, socket.native_handle(), BIO_NOCLOSE);
  ::SSL_set_bio(ssl.get(), bio, bio);
  ::SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto peer = std::make_unique<PeerName>(
      PeerName{settings->server_name(), is_ip_address(settings->server_name())});
  // RFC 6066: SNI carries host names only, never address literals.
  if (!peer->ip) ::SSL_set_tlsext_host_name(ssl.get(), peer->name.c_str());
  SSL_set_app_data(ssl.get(), peer.get());
  if (const auto session = settings->session_to_resume())
    ::SSL_set_session(ssl.get(), session.get());
  ::SSL_set_verify(ssl.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  ::SSL_set_connect_state(ssl.get());
  // Bounded from outside, by the connection time-out.
  constexpr Seconds NO_BOUND(1e9);
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    const SslOutcome out = ssl_call(ssl.get(), [&] { return ::SSL_do_handshake(ssl.get()); });
    if (out.error == SSL_ERROR_NONE) break;
    if (out.error != SSL_ERROR_WANT_READ && out.error != SSL_ERROR_WANT_WRITE)
      throw_handshake_failure(ssl.get(), out.code);
    co_await wait_ready(
        socket, timer,
        out.error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
        NO_BOUND);
  }
  co_return std::make_unique<AsioTlsConnection>(std::move(socket), std::move(ssl), std::move(peer),
                                                std::move(settings));
}

ConnectionFactory tls_connection_factory(std::shared_ptr<const TlsClientSettings> settings) {
  return [settings = std::move(settings)](std::string hostname, std::int64_t port) {
    return open_tls_connection(settings, std::move(hostname), port);
  };
}

}  // namespace qls::siem
