// Delivery over TLS against an in-process TLS server on a loopback socket:
// the bytes arrive as sent and the close is an orderly close_notify; every
// refused handshake names its cause; unusable settings are refused before
// any connection. Certificates are made at test time.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>

#include "exceptions/exceptions.hpp"
#include "siem/support/batches.hpp"
#include "siem/tcp/tcp_log_sender.hpp"
#include "siem/tcp/tls_connection.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using test_support::message_of;
using testing_support::batch_of;
using utils::json::Object;
using utils::json::Value;

// The test certificates, made once per test process.
const fs::path& certs() {
  static const test_support::TempDir dir("qls-tls-certs");
  static const bool made = [] {
    const std::string command = "bash '" + std::string(QLS_SOURCE_DIR) +
                                "/scripts/make-test-certs.sh' '" + dir.path().string() +
                                "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("cannot make test certificates");
  return dir.path();
}

enum class Mode {
  TLS,           // a TLS server with the given certificate
  PLAIN_BANNER,  // plain TCP that greets with a text line
  PLAIN_SILENT   // plain TCP that only reads
};

// How a TLS session of the server ends once the handshake is done.
enum class TlsEnding {
  ANSWER,         // reads to the client's close_notify and answers it with its own
  CLOSE,          // reads to the client's close_notify and closes without the alert
  HOLD,           // reads to the client's close_notify and keeps the connection open
  EARLY_SHUTDOWN  // sends its close_notify at once and reads nothing more
};

// One connection's story as the server saw it.
struct Session {
  std::string received;
  bool close_notify = false;  // the client ended with close_notify
  std::string failure;        // the server's handshake or read error
  bool resumed = false;       // the handshake resumed an earlier session
  int group = NID_undef;      // the key exchange's group
};

class LoopbackTlsServer {
 public:
  LoopbackTlsServer(asio::io_context& io, Mode mode, const std::string& cert = "server",
                    TlsEnding ending = TlsEnding::ANSWER, int receive_buffer = 0)
      : acceptor_(io, tcp::v4()), context_(ssl::context::tls_server), mode_(mode), ending_(ending) {
    if (receive_buffer > 0)
      acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    if (mode == Mode::TLS) {
      context_.use_certificate_chain_file((certs() / (cert + ".pem")).string());
      context_.use_private_key_file((certs() / (cert + ".key")).string(), ssl::context::pem);
    }
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::int64_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Session> sessions;
  std::size_t finished = 0;
  // What the server accepts, for a test that narrows it.
  ssl::context& context() { return context_; }
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& stream : held_) stream->next_layer().close(ec);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sessions.emplace_back();
      const std::size_t index = sessions.size() - 1;
      if (mode_ == Mode::TLS)
        asio::co_spawn(acceptor_.get_executor(), serve_tls(std::move(socket), index),
                       asio::detached);
      else
        asio::co_spawn(acceptor_.get_executor(), serve_plain(std::move(socket), index),
                       asio::detached);
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t index) {
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context_);
    auto [hs] = co_await stream->async_handshake(ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hs) {
      sessions[index].failure = hs.message();
      ++finished;
      co_return;
    }
    sessions[index].resumed = ::SSL_session_reused(stream->native_handle()) == 1;
    sessions[index].group = ::SSL_get_negotiated_group(stream->native_handle());
    if (ending_ == TlsEnding::EARLY_SHUTDOWN) {
      // The shutdown writes the close_notify, then finds the receiving side
      // shut and ends: nothing more is read, the kernel's buffer fills.
      boost::system::error_code ignored;
      stream->next_layer().shutdown(tcp::socket::shutdown_receive, ignored);
      co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
      held_.push_back(stream);
      ++finished;
      co_return;
    }
    char buffer[65536];
    for (;;) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
      sessions[index].received.append(buffer, n);
      if (!ec) continue;
      // A close_notify ends the reads with eof; a bare TCP end is "stream
      // truncated".
      sessions[index].close_notify = ec == asio::error::eof;
      if (!sessions[index].close_notify) sessions[index].failure = ec.message();
      break;
    }
    if (sessions[index].close_notify) {
      if (ending_ == TlsEnding::ANSWER)
        co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
      if (ending_ == TlsEnding::HOLD) held_.push_back(stream);
    }
    ++finished;
  }

  asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t index) {
    if (mode_ == Mode::PLAIN_BANNER)
      co_await asio::async_write(socket, asio::buffer(std::string_view("220 syslog ready\r\n")),
                                 asio::as_tuple(asio::use_awaitable));
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      sessions[index].received.append(buffer, n);
      if (ec) break;
    }
    ++finished;
  }

  tcp::acceptor acceptor_;
  ssl::context context_;
  Mode mode_;
  TlsEnding ending_;
  std::vector<std::shared_ptr<ssl::stream<tcp::socket>>> held_;
};

// A TLS target at 127.0.0.1 (or `hostname`) trusting ca.pem.
config::TargetConfig tls_target(
    std::int64_t port, config::TargetTlsConfig tls, std::string hostname = "127.0.0.1",
    config::TargetFraming framing = config::TargetFraming::OCTET_COUNTING) {
  return {std::move(hostname), port, config::TlsTargetSettings{framing, std::move(tls)},
          config::TargetFormat::JSON, config::TargetEnvelope::BARE};
}

config::TargetTlsConfig trusting(const std::string& ca,
                                 std::optional<std::string> server_name = std::nullopt) {
  return {(certs() / (ca + ".pem")).string(), std::nullopt, std::nullopt, std::move(server_name)};
}

std::exception_ptr run(asio::io_context& io, asio::awaitable<void> op) {
  return test_support::run_to_end(io, std::move(op));
}

class TlsDeliveryTest : public ::testing::Test {
 protected:
  test_support::LogCapture log_{/*debug=*/true};
  asio::io_context io_;
};

TEST_F(TlsDeliveryTest, BatchArrivesAsSentAndTheCloseIsOrderly) {
  LoopbackTlsServer server(io_, Mode::TLS);
  for (const auto framing :
       {config::TargetFraming::OCTET_COUNTING, config::TargetFraming::LINE_FEED}) {
    auto sender =
        create_log_sender(tls_target(server.port(), trusting("ca"), "localhost", framing));
    const auto batch = batch_of({Value(Object{{"id", "a|b=c\\d\ne"}}), Value(Object{{"id", "é"}})});
    const std::string expected = sender->formatter().format_batch(batch).text;
    EXPECT_EQ(message_of(run(io_, sender->send_log_batch(batch))), "no error");
    while (server.finished < server.sessions.size() && io_.run_one() > 0) {
    }
    ASSERT_FALSE(server.sessions.empty());
    EXPECT_EQ(server.sessions.back().received, expected);
    EXPECT_TRUE(server.sessions.back().close_notify) << server.sessions.back().failure;
  }
  EXPECT_EQ(server.sessions.size(), 2u);
  EXPECT_NE(log_.text().find("Sent SIEM log payloads to target: hostname=localhost"),
            std::string::npos);

  // A probe completes the handshake and closes in order without a byte.
  auto prober = create_log_sender(tls_target(server.port(), trusting("ca")));
  EXPECT_EQ(message_of(run(io_, prober->probe())), "no error");
  while (server.finished < server.sessions.size() && io_.run_one() > 0) {
  }
  EXPECT_EQ(server.sessions.back().received, "");
  EXPECT_TRUE(server.sessions.back().close_notify);
}

// The TLS form of the delivery rule: the receiver's close_notify (or its bare
// end of stream, for receivers that skip the alert) after ours, with every
// byte acknowledged, proves the delivery; a close_notify before ours, or no
// answer within the close time-out, fails the batch.
TEST_F(TlsDeliveryTest, BatchCountsAsSentOnlyWhenTheReceiverAnswersTheCloseNotify) {
  struct Case {
    const char* name;
    TlsEnding ending;
    int receive_buffer;
    std::string failure;  // how the explanation after the message begins; empty: delivered
  };
  const std::vector<Case> cases = {
      {"answers with its close_notify", TlsEnding::ANSWER, 0, ""},
      {"ends the connection without the alert", TlsEnding::CLOSE, 0, ""},
      {"sends its close_notify first", TlsEnding::EARLY_SHUTDOWN, 4096,
       "The receiver ended the TLS connection before "},
      {"never answers", TlsEnding::HOLD, 0,
       "The receiver acknowledged every byte but answered the program's close_notify neither "
       "with its own nor with an end of stream within the close time-out."},
  };
  // More than a small receive buffer holds.
  std::vector<Value> records;
  for (int i = 0; i < 200; ++i)
    records.push_back(Value(Object{{"id", std::to_string(i)}, {"pad", std::string(1000, 'p')}}));
  const auto batch = batch_of(std::move(records));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    LoopbackTlsServer server(io_, Mode::TLS, "server", c.ending, c.receive_buffer);
    auto sender = create_log_sender(tls_target(server.port(), trusting("ca")), {}, 5.0, {},
                                    /*stall=*/5.0, /*close=*/0.3);
    const std::string expected = sender->formatter().format_batch(batch).text;
    const std::string error = message_of(run(io_, sender->send_log_batch(batch)));
    const std::string prefix =
        fmt::format("Failed to send JSON log payloads to SIEM target 127.0.0.1:{}.", server.port());
    if (c.failure.empty()) {
      EXPECT_EQ(error, "no error");
      while (server.finished < 1 && io_.run_one() > 0) {
      }
      ASSERT_EQ(server.sessions.size(), 1u);
      EXPECT_EQ(server.sessions[0].received, expected);
    } else {
      EXPECT_THAT(error, ::testing::StartsWith(prefix + " " + c.failure));
      EXPECT_EQ(log_.text().find("Sent SIEM log payloads"), std::string::npos);
    }
    EXPECT_EQ(log_.text().find("Failed to close SIEM TCP connection cleanly"), std::string::npos);
    server.stop();
    io_.restart();
    io_.poll();
  }
}

// Each target keeps the session of its last connection in memory: the next
// connection resumes it (a TLS 1.3 ticket, or a TLS 1.2 session) instead of a
// full handshake; another target's sender starts with none. The key exchange
// uses X25519 whatever the host's configuration puts first, with a server
// that prefers P-384 too.
TEST_F(TlsDeliveryTest, ConnectionsOfATargetResumeItsSessionOverX25519) {
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    LoopbackTlsServer server(io_, Mode::TLS);
    ::SSL_CTX_set_max_proto_version(server.context().native_handle(), version);
    ASSERT_EQ(::SSL_CTX_set1_groups_list(server.context().native_handle(), "P-384:X25519"), 1);
    auto sender = create_log_sender(tls_target(server.port(), trusting("ca")));
    const auto batch = batch_of({Value(Object{{"id", "1"}})});
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(message_of(run(io_, sender->send_log_batch(batch))), "no error");
    auto other = create_log_sender(tls_target(server.port(), trusting("ca")));
    EXPECT_EQ(message_of(run(io_, other->probe())), "no error");
    while (server.finished < server.sessions.size() && io_.run_one() > 0) {
    }
    ASSERT_EQ(server.sessions.size(), 4u);
    std::vector<bool> resumed;
    for (const auto& session : server.sessions) {
      resumed.push_back(session.resumed);
      EXPECT_EQ(session.group, NID_X25519);
      EXPECT_TRUE(session.close_notify) << session.failure;
    }
    EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, false}));
    server.stop();
  }
}

TEST_F(TlsDeliveryTest, RefusedHandshakesNameTheirCause) {
  struct Case {
    const char* name;
    Mode mode;
    const char* server_cert;
    std::string hostname;
    config::TargetTlsConfig tls;
    std::string cause;  // after "Failed to send JSON log payloads to SIEM target h:p. "
  };
  const std::vector<Case> cases = {
      {"unknown issuer", Mode::TLS, "unknown-server", "127.0.0.1", trusting("ca"),
       "TLS certificate verification failed: unable to get local issuer certificate."},
      {"trusted only by another CA", Mode::TLS, "server", "127.0.0.1", trusting("unknown-ca"),
       "TLS certificate verification failed: unable to get local issuer certificate."},
      {"expired", Mode::TLS, "expired-server", "127.0.0.1", trusting("ca"),
       "TLS certificate verification failed: certificate has expired."},
      {"host name not in the certificate", Mode::TLS, "other-server", "localhost", trusting("ca"),
       "TLS certificate verification failed: hostname mismatch."},
      {"address not in the certificate", Mode::TLS, "other-server", "127.0.0.1", trusting("ca"),
       "TLS certificate verification failed: IP address mismatch."},
      {"server_name not in the certificate", Mode::TLS, "server", "127.0.0.1",
       trusting("ca", "siem.example"), "TLS certificate verification failed: hostname mismatch."},
      {"plain TCP server that greets", Mode::PLAIN_BANNER, "", "127.0.0.1", trusting("ca"),
       "TLS handshake failed: wrong version number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTlsServer server(io_, c.mode, c.server_cert);
    auto sender = create_log_sender(tls_target(server.port(), c.tls, c.hostname), {}, 5.0);
    EXPECT_EQ(message_of(run(io_, sender->send_log_batch(batch_of({Value(Object{{"id", "1"}})})))),
              fmt::format("Failed to send JSON log payloads to SIEM target {}:{}. {}", c.hostname,
                          server.port(), c.cause));
    EXPECT_EQ(message_of(run(io_, sender->probe())),
              fmt::format("Failed to connect to SIEM target {}:{}. {}", c.hostname, server.port(),
                          c.cause));
    while (server.finished < server.sessions.size() && io_.run_one() > 0) {
    }
    for (const auto& session : server.sessions)
      EXPECT_EQ(session.received.find("\"id\""), std::string::npos) << "a record went out";
  }
  EXPECT_EQ(log_.text().find("Sent SIEM log payloads"), std::string::npos);
}

TEST_F(TlsDeliveryTest, SilentPlainServerEndsInTheConnectionTimeout) {
  LoopbackTlsServer server(io_, Mode::PLAIN_SILENT);
  auto sender = create_log_sender(tls_target(server.port(), trusting("ca")), {}, 0.3);
  const auto error = run(io_, sender->send_log_batch(batch_of({Value(Object{{"id", "1"}})})));
  EXPECT_EQ(
      message_of(error),
      fmt::format("Failed to send JSON log payloads to SIEM target 127.0.0.1:{}.", server.port()));
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::SiemDeliveryError& e) {
    EXPECT_EQ(exceptions::error_message(e.cause()), "Connection timed out");
  }
}

TEST_F(TlsDeliveryTest, UnusableSettingsAreRefusedBeforeAnyConnection) {
  test_support::TempDir dir("qls-tls-files");
  const auto garbage = dir.path() / "garbage.pem";
  test_support::write_file(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
  // An encrypted key: refused, never prompted for.
  const auto encrypted = dir.path() / "encrypted.key";
  ASSERT_EQ(std::system(("openssl pkey -in '" + (certs() / "client.key").string() +
                         "' -aes256 -passout pass:secret-phrase -out '" + encrypted.string() +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  ::chmod(encrypted.c_str(), 0600);
  const std::string client = (certs() / "client.pem").string();
  struct Case {
    config::TargetTlsConfig tls;
    std::string message;
  };
  const std::string prefix = "Cannot use the TLS settings of SIEM target siem.example:6514: ";
  const std::vector<Case> cases = {
      {{garbage.string(), std::nullopt, std::nullopt, std::nullopt},
       prefix + "tls.ca_file '" + garbage.string() + "': "},
      {{std::nullopt, garbage.string(), (certs() / "client.key").string(), std::nullopt},
       prefix + "tls.cert_file '" + garbage.string() + "': "},
      {{std::nullopt, client, encrypted.string(), std::nullopt},
       prefix + "tls.key_file '" + encrypted.string() + "': "},
      {{std::nullopt, client, (certs() / "server.key").string(), std::nullopt},
       prefix + "tls.key_file '" + (certs() / "server.key").string() + "': key values mismatch."},
  };
  for (const auto& c : cases) {
    std::string message = "no error";
    try {
      (void)create_log_sender(tls_target(6514, c.tls, "siem.example"));
    } catch (const exceptions::SiemDeliveryError& e) {
      message = e.what();
    }
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    EXPECT_EQ(message.find("secret-phrase"), std::string::npos);
    EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace qls::siem
