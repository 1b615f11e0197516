/*
 * Drives the HTTP client over real sockets and checks what goes on the wire, what comes back and
 * how failures are sorted into kinds and type names. Most tests start a scripted server, send
 * through the fixture's helpers, then compare the recorded request or the error. Client and server
 * share the fixture's io_context, so running it for the client also lets the server take its turn.
 * The TLS tests talk to an openssl child process instead, and the last test calls the libcurl
 * error mapping directly. Several tests send again after a failure to show that the client stays
 * usable.
 */
#include "net/http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <utility>

#include "net/http/curl_error_mapping.hpp"
#include "net/support/scripted_http_server.hpp"
#include "net/support/test_certs.hpp"
#include "support/child_process.hpp"
#include "support/run_coroutine.hpp"

namespace qls::net::http {
namespace {

using namespace std::chrono_literals;
using test_support::http_response;
using test_support::RecordedRequest;
using test_support::ScriptedHttpServer;
using test_support::ScriptedReply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const HeaderList JSON_HEADERS = {{"Accept", "application/json"},
                                 {"X-Quvela-System-Token", "token-1"},
                                 {"Content-Type", "application/json"}};

// The extra text goes in among the header lines as it stands, so callers end each extra line with
// its own "\r\n".
ScriptedReply answer(int status, const std::string& body, const std::string& extra = "") {
  return {http_response(status, body, extra)};
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpResponse send(HttpClient& client, HttpRequest request, HttpTimeout timeout = 5s) {
    return test_support::run_until_done(io_, client.send(std::move(request), timeout));
  }

  // Turns an expected failure into a value the test can inspect. Exceptions of another type are
  // not caught here and fail the test.
  HttpTransportError send_failure(HttpClient& client, HttpRequest request,
                                  HttpTimeout timeout = 5s) {
    try {
      send(client, std::move(request), timeout);
    } catch (const HttpTransportError& error) {
      return error;
    }
    // Reached when the request succeeded. The throw stands after the try block, so the handler
    // above cannot take it for the expected error.
    throw std::runtime_error("the request did not fail");
  }

  // As a fixture member it outlives the servers and clients that the test bodies create on it as
  // locals.
  boost::asio::io_context io_;
};

TEST_F(HttpClientTest, SendsGetWithJsonBodyAndLengthOverOneKeptAliveConnection) {
  ScriptedHttpServer server(io_, [](const RecordedRequest&) {
    return answer(200, R"({"ok":true})", "X-Extra: yes\r\n");
  });
  HttpClient client(io_.get_executor());
  // The "é" takes two bytes in UTF-8, so this body has 28 characters but 29 bytes. The
  // Content-Length check below therefore fails if characters are counted instead of bytes.
  const std::string body = R"({"perPage":100,"search":"é"})";

  for (int i = 0; i < 3; ++i) {
    HttpResponse response =
        send(client, {"GET", server.url("/api/admin/logs/audit"), JSON_HEADERS, body});
    EXPECT_EQ(response.status_code(), 200);
    EXPECT_EQ(response.body(), R"({"ok":true})");
    // The server sent "X-Extra", so this lookup also shows that header names match regardless of
    // case.
    EXPECT_EQ(response.header("x-extra"), "yes");
    EXPECT_EQ(response.header("missing"), std::nullopt);
  }

  ASSERT_EQ(server.requests().size(), 3u);
  const RecordedRequest& request = server.requests().front();
  EXPECT_THAT(request.head, StartsWith("GET /api/admin/logs/audit HTTP/1.1\r\n"));
  EXPECT_THAT(request.head,
              HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_THAT(request.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(request.head, HasSubstr("\r\nX-Quvela-System-Token: token-1\r\n"));
  // Left to itself, libcurl can label a request body as form data, and can add an "Expect:
  // 100-continue" header that makes it wait for the server before sending the body. Neither may
  // show up here.
  EXPECT_THAT(request.head, Not(HasSubstr("x-www-form-urlencoded")));
  EXPECT_THAT(request.head, Not(HasSubstr("Expect:")));
  EXPECT_EQ(request.body, body);
  // Three requests over one connection prove the reuse; a client that connects anew each time
  // would give 3.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, AbsentPayloadSendsNoBodyButKeepsContentType) {
  ScriptedHttpServer server(io_, [](const RecordedRequest&) { return answer(204, ""); });
  HttpClient client(io_.get_executor());

  // std::nullopt means no body at all, as opposed to a body such as "{}". The Content-Type
  // survives because it comes from the caller's header list and does not depend on a payload.
  HttpResponse response = send(client, {"GET", server.url("/x"), JSON_HEADERS, std::nullopt});

  EXPECT_EQ(response.status_code(), 204);
  const RecordedRequest& request = server.requests().at(0);
  EXPECT_THAT(request.head, StartsWith("GET /x HTTP/1.1\r\n"));
  EXPECT_THAT(request.head, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(request.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  ScriptedHttpServer server(
      io_, [](const RecordedRequest&) { return answer(302, "", "Location: /elsewhere\r\n"); });
  HttpClient client(io_.get_executor());

  // The server answers 302 to whatever it is asked, so the status alone would not rule out a
  // followed redirect; the count of one request does.
  EXPECT_EQ(send(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"}).status_code(), 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, ProxyAndNoProxyVariablesOfTheEnvironmentAreIgnored) {
  ScriptedHttpServer server(io_, [](const RecordedRequest&) { return answer(200, "{}"); });
  // Nothing is expected to listen on this port, so a client that honoured the variables would fail
  // to connect instead of returning 200. libcurl reads such variables by itself unless told
  // otherwise.
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, unreachable.c_str(), 1);
  }
  // Created after the variables are set, so the test would notice them whether they were read at
  // construction or when sending.
  HttpClient client(io_.get_executor());

  const int status = send(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"}).status_code();

  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(HttpClientTest, ServerClosingWithoutAnswerIsOtherAndNotTls) {
  // An empty reply closes the connection without sending a byte. The connection itself was made,
  // which is why the failure counts as other and not as network.
  ScriptedHttpServer server(io_, [](const RecordedRequest&) { return ScriptedReply{}; });
  HttpClient client(io_.get_executor());

  const HttpTransportError error =
      send_failure(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"});

  EXPECT_EQ(error.kind(), HttpTransportErrorKind::other);
  EXPECT_EQ(error.type_name(), "empty_reply");
  EXPECT_FALSE(error.caused_by_tls());
}

TEST_F(HttpClientTest, RefusedConnectionIsNetwork) {
  HttpClient client(io_.get_executor());
  // The port was free a moment ago and has no listener, so the loopback interface refuses the
  // connection at once and no timeout is involved.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/x";

  const HttpTransportError error = send_failure(client, {"GET", url, JSON_HEADERS, "{}"});

  EXPECT_EQ(error.kind(), HttpTransportErrorKind::network);
  EXPECT_EQ(error.type_name(), "connect_error");
  EXPECT_FALSE(error.caused_by_tls());
}

TEST_F(HttpClientTest, SilentServerRunsIntoTheReadTimeout) {
  ScriptedHttpServer server(io_,
                            [](const RecordedRequest&) { return ScriptedReply{.hang = true}; });
  HttpClient client(io_.get_executor());

  // The connection is accepted and the request arrives, so the 150 ms run out while waiting for
  // the answer. That makes it a read timeout and not a connect timeout.
  const HttpTransportError error =
      send_failure(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"}, 150ms);

  EXPECT_EQ(error.kind(), HttpTransportErrorKind::timeout);
  EXPECT_EQ(error.type_name(), "read_timeout");
}

// A body that keeps coming, too slowly to end (a byte every 50 ms), or fast
// but for longer than the whole request may take, fails as a read time-out
// although no silence lasts a time-out; the next request is answered.
TEST_F(HttpClientTest, ResponseThatMakesTooLittleProgressRunsIntoATimeout) {
  // At one byte per 50 ms the 1000 bytes would take about 50 s, yet each gap is far shorter than
  // the 300 ms timeout. A check for silence alone would never fire, so the transfer speed has to
  // be watched.
  const std::string slow_head = "HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n";
  // Sent as 4096 bytes per 20 ms, roughly 200 kB a second, this body is fast enough to pass a
  // speed check but would need almost five minutes. The limit on the whole request must end it.
  // Its 60,000,000 bytes stay below the 64 MiB body limit, so that limit cannot end the request
  // first.
  const std::string long_head = "HTTP/1.1 200 X\r\nContent-Length: 60000000\r\n\r\n";
  struct Case {
    ScriptedReply reply;
    std::chrono::milliseconds timeout;
    // Part of libcurl's own message. Both cases give the same kind and type name, so this text is
    // what shows which of the two limits ended the request.
    const char* cause;
  };
  const Case cases[] = {
      {{.raw = slow_head + std::string(1000, 'x'), .drip = 50ms}, 300ms, "Operation too slow"},
      {{.raw = long_head + std::string(60'000'000, 'x'), .drip = 20ms, .drip_bytes = 4096},
       100ms,
       "Operation timed out after"},
  };
  for (const Case& c : cases) {
    // Counts per case: the first request gets the slow reply and later ones a plain "{}", which
    // the final check relies on. It is declared before the server, whose handler refers to it.
    int requests = 0;
    ScriptedHttpServer server(
        io_, [&](const RecordedRequest&) { return ++requests == 1 ? c.reply : answer(200, "{}"); });
    HttpClient client(io_.get_executor());
    const auto started = std::chrono::steady_clock::now();

    const HttpTransportError error =
        send_failure(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"}, c.timeout);

    EXPECT_EQ(error.kind(), HttpTransportErrorKind::timeout) << c.cause;
    EXPECT_EQ(error.type_name(), "read_timeout");
    EXPECT_THAT(error.what(), HasSubstr(c.cause));
    // A wide bound that tolerates a slow machine, yet lies well below the 50 s or more that either
    // body would need to arrive in full.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(send(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"}, c.timeout).body(), "{}");
  }
}

TEST_F(HttpClientTest, CancellationAbandonsTheRequestAtOnceAndThePoolStaysUsable) {
  // Read by the server's handler on each request, so clearing it later makes the same server start
  // answering.
  bool hang = true;
  ScriptedHttpServer server(io_, [&](const RecordedRequest&) {
    return hang ? ScriptedReply{.hang = true} : answer(200, "{}");
  });
  HttpClient client(io_.get_executor());
  boost::asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  // Tracked apart from the exception, because a null exception_ptr would also be the result of a
  // request that succeeded.
  bool done = false;
  // Spawned by hand because the send helper blocks until the request is over, which leaves no
  // moment to cancel. The request has no timeout, so a timeout cannot be what ends it.
  boost::asio::co_spawn(
      io_, client.send({"GET", server.url("/x"), JSON_HEADERS, "{}"}, std::nullopt),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HttpResponse) {
        outcome = e;
        done = true;
      }));
  while (server.requests().empty()) io_.run_one();

  // Sent once the server has recorded the request, so the cancellation hits a transfer in flight
  // and not one that has yet to start. Terminal is the type that a coroutine started by co_spawn
  // reacts to by default.
  cancel.emit(boost::asio::cancellation_type::terminal);
  while (!done) io_.run_one();

  // Must stop the test when there is no exception, since rethrowing a null exception_ptr is
  // undefined behaviour.
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
  }
  hang = false;
  // The abandoned request must not hold up the client: a new one on the same client and server has
  // to complete.
  EXPECT_EQ(send(client, {"GET", server.url("/y"), JSON_HEADERS, "{}"}).status_code(), 200);
}

// A body beyond MAX_RESPONSE_BODY_BYTES, announced or not, ends the request
// with body_too_large (refused at the header when its length is announced);
// a body of exactly the limit is kept whole. The pool serves the next request.
TEST_F(HttpClientTest, ResponseBodyIsBoundedByItsLimit) {
  const std::string limit = std::to_string(MAX_RESPONSE_BODY_BYTES);
  // Spaces fill all but the last four bytes and "null" takes those, giving 67,108,860 + 4 =
  // 67,108,864 bytes. Leading blanks are allowed in JSON, so the body remains a valid document.
  const std::string exact = std::string(MAX_RESPONSE_BODY_BYTES - 4, ' ') + "null";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool refused;
  };
  // The length one above the limit, 67,108,865, comes without any body, so the refusal has to rest
  // on the header. The length beyond 64 bits is ten times 2^64: arithmetic that wraps at 64 bits
  // would turn it into 0 and let it pass.
  const std::vector<Case> cases = {
      {"endless chunked body",
       {head + "Transfer-Encoding: chunked\r\n\r\n1\r\n[\r\n", false, true},
       true},
      {"announced length one above the limit",
       {head + "Content-Length: " + std::to_string(MAX_RESPONSE_BODY_BYTES + 1) + "\r\n\r\n", true},
       true},
      {"announced length beyond 64 bits",
       {head + "Content-Length: 184467440737095516160\r\n\r\n", true},
       true},
      {"body of exactly the limit", {http_response(200, exact)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool scripted = true;
    ScriptedHttpServer server(io_, [&](const RecordedRequest&) {
      // std::exchange gives true for the first request and false from then on, so the case's reply
      // is used once and the follow-up request gets "{}".
      return std::exchange(scripted, false) ? c.reply : answer(200, "{}");
    });
    HttpClient client(io_.get_executor());
    if (c.refused) {
      const HttpTransportError error =
          send_failure(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"});
      EXPECT_EQ(error.kind(), HttpTransportErrorKind::body_too_large);
      EXPECT_EQ(error.type_name(), "body_too_large");
      EXPECT_EQ(std::string(error.what()),
                "The response body exceeds the limit of 64 MiB (" + limit + " bytes).");
    } else {
      EXPECT_EQ(send(client, {"GET", server.url("/x"), JSON_HEADERS, "{}"}).body().size(),
                MAX_RESPONSE_BODY_BYTES);
    }
    // Runs after refused and accepted bodies alike; an aborted transfer must not leave the client
    // unable to serve the next request.
    EXPECT_EQ(send(client, {"GET", server.url("/y"), JSON_HEADERS, "{}"}).body(), "{}");
  }
}

TEST_F(HttpClientTest, ClosedClientRefusesRequests) {
  HttpClient client(io_.get_executor());
  client.close();
  // Closing a second time must do no harm.
  client.close();

  EXPECT_TRUE(client.is_closed());
  // The type name "client_closed" shows that the request was turned away before any attempt to
  // connect, which would have been reported as "connect_error" had it been refused.
  EXPECT_EQ(
      send_failure(client, {"GET", "http://127.0.0.1:9/x", JSON_HEADERS, std::nullopt}).type_name(),
      "client_closed");
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  HttpClient client(io_.get_executor());
  // Written out as it stands, the value would end its line and start a second header, "Injected:
  // 1". The refusal is a std::invalid_argument and not a transport error, so the test uses send
  // and not send_failure.
  EXPECT_THROW(
      send(client, {"GET", "http://127.0.0.1:9/x", {{"X-Bad", "a\r\nInjected: 1"}}, std::nullopt}),
      std::invalid_argument);
}

// TLS against a real server (openssl s_server serving files).
class HttpClientTlsTest : public HttpClientTest {
 protected:
  // Has to run before url() is called, since it picks the port. With -WWW, s_server looks up the
  // requested path relative to its working directory, so the child is started in the directory
  // that holds page.json.
  void start_server(const test_support::ServerCertificate& certificate) {
    test_support::write_file(dir_.path() / "page.json", R"({"tls":true})");
    port_ = test_support::free_loopback_port();
    server_ = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", std::to_string(port_),
                                 "-cert", certificate.cert_file, "-key", certificate.key_file,
                                 "-WWW"},
        (dir_.path() / "s_server.log").string(), dir_.path().string());
    // The child needs time to open its port; a request sent earlier could fail with a refused
    // connection instead of a TLS result.
    server_->wait_for_port(port_);
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/page.json";
  }
  HttpClientOptions trusting_test_ca() const {
    return {.ca_file = test_support::TestCertificates::get().trusted().ca_file};
  }

  // Declared before server_ and so destroyed after it: the child's page, log and working directory
  // are in here.
  test_support::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<test_support::ChildProcess> server_;
};

TEST_F(HttpClientTlsTest, VerifiedServerAnswers) {
  start_server(test_support::TestCertificates::get().trusted());
  HttpClient client(io_.get_executor(), trusting_test_ca());

  // The host must be "localhost" because the name is checked against the certificate as well as
  // the issuing CA.
  HttpResponse response = send(client, {"GET", url("localhost"), JSON_HEADERS, std::nullopt});

  EXPECT_EQ(response.status_code(), 200);
  EXPECT_EQ(response.body(), R"({"tls":true})");
}

TEST_F(HttpClientTlsTest, CertificateFromUnknownCaIsNetworkCausedByTls) {
  start_server(test_support::TestCertificates::get().unknown_ca());
  // The client trusts the test CA, but this server's certificate comes from a different one, so
  // the chain cannot be verified.
  HttpClient client(io_.get_executor(), trusting_test_ca());

  const HttpTransportError error =
      send_failure(client, {"GET", url("localhost"), JSON_HEADERS, std::nullopt});

  EXPECT_EQ(error.kind(), HttpTransportErrorKind::network);
  EXPECT_TRUE(error.caused_by_tls());
  EXPECT_EQ(error.type_name(), "certificate_verify_error");
}

TEST_F(HttpClientTlsTest, TestCaIsNotTrustedByDefault) {
  start_server(test_support::TestCertificates::get().trusted());
  // The same server as in VerifiedServerAnswers, but without a ca_file. The success there is thus
  // owed to that option and not to missing verification.
  HttpClient client(io_.get_executor());

  const HttpTransportError error =
      send_failure(client, {"GET", url("localhost"), JSON_HEADERS, std::nullopt});

  EXPECT_TRUE(error.caused_by_tls());
}

TEST_F(HttpClientTlsTest, HostNameMismatchFailsVerification) {
  start_server(test_support::TestCertificates::get().trusted());
  HttpClient client(io_.get_executor(), trusting_test_ca());

  // The address reaches the same server over loopback and the CA is trusted, which leaves the host
  // name as the reason for the failure. A mere connection failure would not be marked as caused by
  // TLS.
  const HttpTransportError error =
      send_failure(client, {"GET", url("127.0.0.2"), JSON_HEADERS, std::nullopt});

  EXPECT_EQ(error.kind(), HttpTransportErrorKind::network);
  EXPECT_TRUE(error.caused_by_tls());
}

TEST(CurlFailureMappingTest, SortsLibcurlResultsIntoKinds) {
  struct Case {
    CURLcode code;
    // What was known about the transfer when it failed. The code alone is not enough:
    // CURLE_RECV_ERROR leads to three different results below.
    CurlFailureContext context;
    HttpTransportErrorKind kind;
    std::string type_name;
    bool tls;
  };
  using K = HttpTransportErrorKind;
  // The context decides where a code is ambiguous. A timeout is a connect or a read timeout
  // depending on the connecting flag. A receive error stays "read_error" but counts as TLS when
  // its detail names OpenSSL, and becomes "proxy_error" of kind other when the proxy answered
  // CONNECT with 401 or 407. CURLE_OUT_OF_MEMORY gets the general name "transport_error".
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, {.connecting = true}, K::timeout, "connect_timeout", false},
      {CURLE_OPERATION_TIMEDOUT, {.connecting = false}, K::timeout, "read_timeout", false},
      {CURLE_COULDNT_CONNECT, {}, K::network, "connect_error", false},
      {CURLE_COULDNT_RESOLVE_HOST, {}, K::network, "resolve_error", false},
      {CURLE_COULDNT_RESOLVE_PROXY, {}, K::network, "proxy_resolve_error", false},
      {CURLE_PEER_FAILED_VERIFICATION, {}, K::network, "certificate_verify_error", true},
      {CURLE_SSL_CONNECT_ERROR, {}, K::network, "tls_error", true},
      {CURLE_RECV_ERROR, {}, K::network, "read_error", false},
      {CURLE_RECV_ERROR,
       {.detail = "OpenSSL SSL_read: error:0A000119"},
       K::network,
       "read_error",
       true},
      {CURLE_SEND_ERROR, {}, K::network, "write_error", false},
      {CURLE_RECV_ERROR, {.proxy_connect_code = 401}, K::other, "proxy_error", false},
      {CURLE_RECV_ERROR, {.proxy_connect_code = 407}, K::other, "proxy_error", false},
      {CURLE_GOT_NOTHING, {}, K::other, "empty_reply", false},
      {CURLE_PARTIAL_FILE, {}, K::other, "incomplete_body", false},
      {CURLE_WEIRD_SERVER_REPLY, {}, K::other, "invalid_response", false},
      {CURLE_UNSUPPORTED_PROTOCOL, {}, K::other, "unsupported_protocol", false},
      {CURLE_OUT_OF_MEMORY, {}, K::other, "transport_error", false},
  };
  for (const Case& c : cases) {
    const HttpTransportError error = map_curl_failure(c.code, c.context);
    // The code is printed on failure because the loop would otherwise not show which row went
    // wrong.
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.type_name(), c.type_name) << c.code;
    EXPECT_EQ(error.caused_by_tls(), c.tls) << c.code;
  }
}

}  // namespace
}  // namespace qls::net::http
