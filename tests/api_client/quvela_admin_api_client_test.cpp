/*
 * Runs the admin API client against a simulated server over TLS and checks what a caller can
 * observe: pages, exception types and texts, log lines, waits between attempts and the number of
 * requests sent. One simulator serves a whole suite and is reset before each test, while the event
 * loop, log capture and recorded waits belong to the single test. A typical test scripts a fault,
 * builds a client with make_client(), and drives its coroutines to their end through run(). The
 * waits between attempts are recorded and not slept, so retry tests do not pay for the back-off.
 */
#include "api_client/quvela_admin_api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <sstream>

#include "api_client/support/api_simulator_fixture.hpp"
#include "exceptions/exceptions.hpp"
#include "net/support/scripted_http_server.hpp"
#include "net/support/tinyproxy_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/simulated_time.hpp"

namespace qls::api_client {
namespace {

using namespace std::chrono_literals;
using config::QuvelaEndpointTypeConfig;
using exceptions::QuvelaApiConnectionError;
using exceptions::QuvelaApiException;
using exceptions::QuvelaApiInvalidResponseError;
using exceptions::QuvelaApiStatusCodeError;
using exceptions::QuvelaApiTimeoutError;
using test_support::ApiSimulator;
using test_support::TestCertificates;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string AUDIT_PATH = "/api/admin/logs/audit";

// Lines the client wrote to the program log, without time stamps.
class QuvelaAdminApiClientTest : public ::testing::Test {
 protected:
  // Runs once for each suite, so the derived proxy suite starts a simulator of its own through the
  // same static pointer after this suite has deleted its one. The record counts decide the page
  // shapes below: 40 audit records in pages of 15 give 15, 15 and 10, and endpoints not named here
  // have none.
  static void SetUpTestSuite() {
    simulator_ = new ApiSimulator(TestCertificates::get().trusted(),
                                  {"--records", "0", "--records-audit", "40", "--records-phone",
                                   "30", "--records-activity", "20"});
  }
  static void TearDownTestSuite() {
    delete simulator_;
    simulator_ = nullptr;
  }

  void SetUp() override {
    // Request counts and scripted faults live in the shared simulator, so without this reset the
    // exact counts in the tests would depend on which test ran before.
    simulator_->reset();
    log_.emplace(/*debug=*/true);
  }
  void TearDown() override { log_.reset(); }

  // Trusts the test certificate authority, which the simulator's certificate needs. The pointer is
  // shared because a test may hold on to the HTTP client after the API client is gone.
  std::shared_ptr<net::http::HttpClient> http_client(
      std::optional<std::string> proxy_url = std::nullopt) {
    return std::make_shared<net::http::HttpClient>(
        io_.get_executor(),
        net::http::HttpClientOptions{.proxy_url = std::move(proxy_url),
                                     .ca_file = TestCertificates::get().trusted().ca_file});
  }

  // Fills in only what the caller left out: an HTTP client or time source in the options is kept,
  // and an empty api_server selects the simulator. The options hold a plain pointer to the
  // fixture's recorder, so a client must not outlive the fixture.
  std::unique_ptr<QuvelaAdminAPIClient> make_client(
      QuvelaAdminAPIClientOptions options = {},
      std::string secret_key = test_support::SIMULATOR_SECRET_KEY, std::string api_server = "") {
    if (!options.http_client) options.http_client = http_client();
    if (!options.time) options.time = &recorded_sleeps_;
    return std::make_unique<QuvelaAdminAPIClient>(
        io_.get_executor(),
        config::QuvelaConfig{api_server.empty() ? simulator_->api_server() : api_server,
                             test_support::SIMULATOR_SYSTEM_TOKEN, std::move(secret_key)},
        std::move(options));
  }

  // Blocks until the coroutine has ended, then gives back its result or throws its exception,
  // which is why the tests can use plain try blocks.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return test_support::run_until_done(io_, std::move(task));
  }

  // The client and the query may be passed by reference, since run() returns only after the
  // coroutine has finished with them.
  LogPage fetch(QuvelaAdminAPIClient& client, const LogQuery& query) {
    return run(client.fetch_log_page(query));
  }

  // Every page of the sequence; `error` receives the failure that ended it.
  std::vector<LogPage> pages_of(QuvelaAdminAPIClient& client, const LogQuery& query,
                                std::exception_ptr* error = nullptr) {
    auto iterator = client.iter_log_pages(query);
    std::vector<LogPage> pages;
    try {
      while (auto page = run(iterator->next())) pages.push_back(*page);
    } catch (...) {
      // With an error slot, the pages read before the failure are still returned, so a test can
      // check both. Without one the exception passes on and those pages are lost.
      if (error == nullptr) throw;
      *error = std::current_exception();
    }
    return pages;
  }

  // Returns the exception by value, copied as the type asked for, so a test that needs the members
  // of a derived error has to name that type. Exceptions of unrelated types pass through and fail
  // the test.
  template <typename Error>
  Error fetch_failure(QuvelaAdminAPIClient& client, const LogQuery& query) {
    try {
      fetch(client, query);
    } catch (const Error& error) {
      return error;
    }
    // Thrown outside the try block, so it cannot be mistaken for the expected error, whatever type
    // the caller asked for.
    throw std::runtime_error("the expected error was not thrown");
  }

  // "LEVEL message" of each record of the client's logger.
  std::vector<std::string> log_lines() const {
    // Filtering by logger name keeps lines from the HTTP client and other parts out of the exact
    // line counts.
    std::vector<std::string> lines;
    for (const auto& entry : log_->entries())
      if (entry.logger_name == "quvelalogsync.api_client.quvela_admin_api_client")
        lines.push_back(std::string(utils::log_level_name(entry.level)) + " " + entry.message);
    return lines;
  }
  // Error messages name this full URL, whereas the log lines give only the path.
  std::string audit_url() const { return simulator_->api_server() + AUDIT_PATH; }

  // Static because the suite's set-up runs before any fixture object exists.
  static ApiSimulator* simulator_;
  boost::asio::io_context io_;
  std::optional<test_support::LogCapture> log_;
  std::vector<double> delays_;
  // The waits between attempts, in seconds, recorded instead of slept.
  test_support::ScriptedSleeps recorded_sleeps_{
      [this](std::chrono::steady_clock::duration duration) -> boost::asio::awaitable<void> {
        // Stores the wait in seconds and finishes at once, so the client goes straight to its next
        // attempt.
        delays_.push_back(std::chrono::duration<double>(duration).count());
        co_return;
      }};
};

ApiSimulator* QuvelaAdminApiClientTest::simulator_ = nullptr;

// The page size of 15 does not divide the 40 audit records, so the sequence ends with a short
// page.
const LogQuery AUDIT_QUERY{QuvelaEndpointTypeConfig::AUDIT, {}, 15};

TEST_F(QuvelaAdminApiClientTest, FetchesASignedPageOverTls) {
  auto client = make_client();

  const LogPage page = fetch(*client, AUDIT_QUERY);

  EXPECT_EQ(page.records_count(), 15u);
  EXPECT_TRUE(page.next_cursor().has_value());
  // A request that succeeds at its first attempt leaves no line from this logger.
  EXPECT_THAT(log_lines(), IsEmpty());
}

// The fault lasts for exactly three requests, so a fourth attempt would have succeeded; the
// failure shows that the client gives up after three.
TEST_F(QuvelaAdminApiClientTest, Status503ThreeTimesUsesUpTheRetries) {
  simulator_->fault("audit",
                    R"({"status":503,"times":3,"error":{"exception":"ServiceError","code":5,
                                 "errorMessage":"Try\nlater."}})");
  auto client = make_client();

  const auto error = fetch_failure<QuvelaApiStatusCodeError>(*client, AUDIT_QUERY);

  EXPECT_EQ(
      std::string(error.what()),
      "Quvela Admin API request failed after 3 attempts with HTTP 503 for GET " + audit_url() +
          ". api_exception='ServiceError' api_exception_code=5 api_error_message='Try later.'");
  EXPECT_EQ(error.status_code(), 503);
  // The exception keeps the server's message as it came, line feed included; only the text of
  // what() above puts it on one line.
  EXPECT_EQ(error.api_exception_message(), "Try\nlater.");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The match stops after "delay=1." because the decimals differ from run to run.
  EXPECT_THAT(
      lines[0],
      StartsWith("WARNING Retrying Quvela Admin API request after transient HTTP status: "
                 "method=GET path=/api/admin/logs/audit status_code=503 attempt=1/3 delay=1."));
  EXPECT_THAT(
      lines[1],
      StartsWith("WARNING Retrying Quvela Admin API request after transient HTTP status: "
                 "method=GET path=/api/admin/logs/audit status_code=503 attempt=2/3 delay=2."));
  EXPECT_EQ(lines[2],
            "ERROR Quvela Admin API request failed after retries: method=GET "
            "path=/api/admin/logs/audit status_code=503 attempts=3");
  // Three attempts have two waits between them, and nothing is waited after the last. The bounds
  // allow a base of 1 s and then 2 s plus less than a fifth on top: 1.0 to 1.2 and 2.0 to 2.4.
  ASSERT_EQ(delays_.size(), 2u);
  EXPECT_GE(delays_[0], 1.0);
  EXPECT_LT(delays_[0], 1.2);
  EXPECT_GE(delays_[1], 2.0);
  EXPECT_LT(delays_[1], 2.4);
  EXPECT_EQ(simulator_->requests("audit"), 3);
}

TEST_F(QuvelaAdminApiClientTest, Status503ThenSuccessLogsTheRetryAndTheSuccess) {
  // A fault without "times" applies to one request, so the second attempt gets a normal page.
  simulator_->fault("audit", R"({"status":503})");
  auto client = make_client();

  EXPECT_EQ(fetch(*client, AUDIT_QUERY).records_count(), 15u);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              StartsWith("WARNING Retrying Quvela Admin API request after transient HTTP status:"));
  EXPECT_EQ(lines[1],
            "INFO Quvela Admin API request succeeded after retry: method=GET "
            "path=/api/admin/logs/audit attempts=2");
}

// A named account's client says which account its lines are about.
TEST_F(QuvelaAdminApiClientTest, NamedAccountsLinesEndWithTheAccount) {
  simulator_->fault("audit", R"({"status":503})");
  auto client = make_client({.account = "tenant-a"});

  EXPECT_EQ(fetch(*client, AUDIT_QUERY).records_count(), 15u);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              StartsWith("WARNING Retrying Quvela Admin API request after transient HTTP status:"));
  // The "s" is the end of the delay value, so the account has to be the last field, directly after
  // it.
  EXPECT_THAT(lines[0], EndsWith("s account=tenant-a"));
  EXPECT_EQ(lines[1],
            "INFO Quvela Admin API request succeeded after retry: method=GET "
            "path=/api/admin/logs/audit attempts=2 account=tenant-a");
}

TEST_F(QuvelaAdminApiClientTest, RetryAfterSetsTheDelay) {
  simulator_->fault("audit", R"({"status":429,"retry_after":"5"})");
  auto client = make_client();

  fetch(*client, AUDIT_QUERY);

  // The server's value replaces the computed delay and nothing is added: exactly 5.0, where the
  // first back-off would lie between 1.0 and 1.2.
  EXPECT_THAT(delays_, ElementsAre(5.0));
  EXPECT_THAT(log_lines().at(0), HasSubstr("status_code=429 attempt=1/3 delay=5.00s"));
}

// Details are added only where the body gives usable ones. An HTML body gives none, and a code of
// true is dropped because it is not a number. A name holding an apostrophe is put in double
// quotes. Status 501 shows that not every server error is retried.
TEST_F(QuvelaAdminApiClientTest, NonTransientStatusesFailAtOnceWithoutLogLines) {
  struct Case {
    std::string fault;
    int status;
    std::string details;
  };
  const Case cases[] = {
      {R"({"status":404,"error":{"exception":"NotFoundException","code":40400,"errorMessage":"No."}})",
       404, " api_exception='NotFoundException' api_exception_code=40400 api_error_message='No.'"},
      {R"({"status":403,"body":"<html>denied</html>"})", 403, ""},
      {R"({"status":400,"body":"{\"result\":{\"exception\":\"It's\",\"code\":true}}"})", 400,
       " api_exception=\"It's\""},
      {R"({"status":501})", 501, ""},
  };
  for (const Case& c : cases) {
    // Sets the request count back to zero, so the check for a single request holds for each row by
    // itself.
    simulator_->reset();
    simulator_->fault("audit", c.fault);
    auto client = make_client();

    const auto error = fetch_failure<QuvelaApiStatusCodeError>(*client, AUDIT_QUERY);

    const std::string expected_prefix = "Quvela Admin API request failed with HTTP " +
                                        std::to_string(c.status) + " for GET " + audit_url() + ".";
    // This row scripts no body, so what the simulator answers with is left open and only the start
    // of the message is compared.
    if (c.status == 501) {
      EXPECT_THAT(error.what(), StartsWith(expected_prefix));
    } else {
      EXPECT_EQ(std::string(error.what()), expected_prefix + c.details);
    }
    EXPECT_EQ(error.status_code(), c.status);
    EXPECT_EQ(simulator_->requests("audit"), 1) << c.status;
  }
  // The simulator's reset does not touch the log or the recorded waits, so these two checks cover
  // all the rows together.
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_THAT(delays_, IsEmpty());
}

// Only the secret key differs from the simulator's; the system token is the right one. The empty
// log also rules out a retry, since each retry writes a warning.
TEST_F(QuvelaAdminApiClientTest, WrongSecretKeyIsRefusedWith401WithoutRetry) {
  auto client = make_client({}, "not-the-key");

  const auto error = fetch_failure<QuvelaApiStatusCodeError>(*client, AUDIT_QUERY);

  EXPECT_EQ(error.status_code(), 401);
  EXPECT_THAT(error.what(),
              StartsWith("Quvela Admin API request failed with HTTP 401 for GET " + audit_url() +
                         ". api_exception='UnauthorizedException' api_exception_code=40103"));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(QuvelaAdminApiClientTest, TransientStatusThenNonTransientReportsBothAttempts) {
  // A list of faults is used up one per request: first 503, then 404.
  simulator_->fault("audit", R"([{"status":503},{"status":404}])");
  auto client = make_client();

  const auto error = fetch_failure<QuvelaApiStatusCodeError>(*client, AUDIT_QUERY);

  EXPECT_THAT(
      error.what(),
      StartsWith("Quvela Admin API request failed after 2 attempts with HTTP 404 for GET "));
  const auto lines = log_lines();
  // Only the retry is logged. The final 404 is left to the exception, whereas running out of
  // attempts on a transient status also writes an error line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("WARNING "));
}

TEST_F(QuvelaAdminApiClientTest, AnswerSlowerThanTheTimeOutIsRetriedThenTimesOut) {
  // Each of the three answers comes after 2000 ms, far beyond the 150 ms allowed, so no attempt
  // can succeed.
  simulator_->fault("audit", R"({"delay_ms":2000,"times":3})");
  auto client = make_client({.timeout = 150ms});

  const auto error = fetch_failure<QuvelaApiTimeoutError>(*client, AUDIT_QUERY);

  EXPECT_EQ(std::string(error.what()),
            "Quvela Admin API request timed out after 3 attempts for GET " + audit_url() + ".");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("after transient error: method=GET path=/api/admin/logs/audit "
                                  "error_type=read_timeout attempt=1/3 delay="));
  EXPECT_EQ(lines[2],
            "ERROR Quvela Admin API request failed after retries: method=GET "
            "path=/api/admin/logs/audit error_type=read_timeout attempts=3");
  // Must come first: rethrowing an empty exception pointer is undefined behaviour, and ASSERT_TRUE
  // leaves the test before that.
  ASSERT_TRUE(error.cause());
  EXPECT_THROW(std::rethrow_exception(error.cause()), net::http::HttpTransportError);
}

// A body dripped a byte every 50 ms never lets the 300 ms silence run out, but
// it is too slow: the attempt fails as a read time-out and is retried.
TEST_F(QuvelaAdminApiClientTest, DrippedBodyTimesOutAndIsRetried) {
  // Used up by the first attempt, so the second receives its body at normal speed and the page is
  // complete.
  simulator_->fault("audit", R"({"drip_ms":50})");
  auto client = make_client({.timeout = 300ms});

  EXPECT_EQ(fetch(*client, AUDIT_QUERY).records_count(), 15u);

  EXPECT_EQ(simulator_->requests("audit"), 2);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("after transient error: method=GET path=/api/admin/logs/audit "
                                  "error_type=read_timeout attempt=1/3 delay="));
  EXPECT_THAT(lines[1], HasSubstr("succeeded after retry"));
}

TEST_F(QuvelaAdminApiClientTest, TlsHandshakeThatNeverEndsIsAConnectTimeoutOnEveryAttempt) {
  // A TCP peer that accepts and never speaks TLS holds the connect phase.
  test_support::ScriptedHttpServer silent(io_, [](const test_support::RecordedRequest&) {
    return test_support::ScriptedReply{.hang = true};
  });
  // An https address on a plain TCP server: the client sends its greeting and waits for a reply
  // that does not come.
  const std::string api_server = "https://127.0.0.1:" + std::to_string(silent.port());
  auto client = make_client({.timeout = 100ms}, test_support::SIMULATOR_SECRET_KEY, api_server);

  const auto error = fetch_failure<QuvelaApiTimeoutError>(*client, AUDIT_QUERY);

  EXPECT_EQ(std::string(error.what()),
            "Quvela Admin API request timed out after 3 attempts for GET " + api_server +
                AUDIT_PATH + ".");
  // Each attempt opens a connection of its own. The exception type is the same as for a slow
  // answer; only the logged error_type tells the two phases apart.
  EXPECT_EQ(silent.connections(), 3);
  EXPECT_THAT(log_lines().back(), HasSubstr("error_type=connect_timeout attempts=3"));
}

// A connection closed without an answer is not treated as transient, unlike a time-out. The
// message therefore names no number of attempts, and no wait or log line follows.
TEST_F(QuvelaAdminApiClientTest, CloseWithoutAnswerFailsAtOnceUnlogged) {
  simulator_->fault("audit", R"({"close":true})");
  auto client = make_client();

  const auto error = fetch_failure<QuvelaApiConnectionError>(*client, AUDIT_QUERY);

  EXPECT_EQ(std::string(error.what()),
            "Quvela Admin API request failed for GET " + audit_url() + ".");
  EXPECT_EQ(simulator_->requests("audit"), 1);
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(QuvelaAdminApiClientTest, EndlessBodyIsAnInvalidResponseNamingTheLimitNotRetried) {
  simulator_->fault("audit", R"({"endless_body":true})");
  auto client = make_client();

  const auto error =
      fetch_failure<exceptions::QuvelaApiResponseTooLargeError>(*client, AUDIT_QUERY);

  EXPECT_EQ(
      std::string(error.what()),
      "Quvela Admin API response body exceeds the limit of 64 MiB for GET " + audit_url() + ".");
  // The reported name is that of the general invalid-response error, although the C++ type caught
  // here is the narrower one.
  EXPECT_EQ(error.type_name(), "QuvelaApiInvalidResponseError");
  EXPECT_EQ(simulator_->requests("audit"), 1);
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_THAT(delays_, IsEmpty());
  // The fault is spent, so this page comes back normally and shows that giving up on an endless
  // body leaves the client usable.
  EXPECT_EQ(fetch(*client, AUDIT_QUERY).records_count(), 15u);
}

TEST_F(QuvelaAdminApiClientTest, ServerCertificateFromUnknownCaFailsAtOnce) {
  // A second simulator whose certificate comes from an authority the client was not told to trust.
  // It is declared before the client and so outlives it.
  ApiSimulator untrusted(TestCertificates::get().unknown_ca());
  auto client = make_client({}, test_support::SIMULATOR_SECRET_KEY, untrusted.api_server());

  const auto error = fetch_failure<QuvelaApiConnectionError>(*client, AUDIT_QUERY);

  // The text says "connection failed" here, while a peer that closes without answering gives
  // "request failed".
  EXPECT_EQ(std::string(error.what()), "Quvela Admin API connection failed for GET " +
                                           untrusted.api_server() + AUDIT_PATH + ".");
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_THAT(delays_, IsEmpty());
}

// An empty body, with status 200 or 204, is reported as not being an object and not as invalid
// JSON. Nesting of 1001 lists is refused by the parser and so counts as invalid JSON. Status 201
// is read like 200.
TEST_F(QuvelaAdminApiClientTest, UnusableSuccessfulAnswers) {
  struct Case {
    std::string fault;
    std::string message;
  };
  const Case cases[] = {
      {R"({"status":200,"body":"not json"})",
       "Quvela Admin API returned invalid JSON for GET " + audit_url() + "."},
      {R"({"status":200,"body":")" + std::string(1001, '[') + std::string(1001, ']') + R"("})",
       "Quvela Admin API returned invalid JSON for GET " + audit_url() + "."},
      {R"({"status":204,"body":""})", "Quvela Admin API log response must be a JSON object."},
      {R"({"status":200,"body":""})", "Quvela Admin API log response must be a JSON object."},
      {R"({"status":201,"body":"{\"result\":null}"})",
       "Quvela Admin API log response result is missing."},
  };
  // One client goes through all the rows, so each refused answer must leave it able to send the
  // next request. Every row sends one request, which uses up its fault.
  auto client = make_client();
  for (const Case& c : cases) {
    simulator_->fault("audit", c.fault);
    const auto error = fetch_failure<QuvelaApiInvalidResponseError>(*client, AUDIT_QUERY);
    EXPECT_EQ(std::string(error.what()), c.message) << c.fault;
  }
}

// A blank method and an absolute URL in place of a path are both refused while the request is
// built, so the simulator counts nothing.
TEST_F(QuvelaAdminApiClientTest, RequestsThatCannotBeBuiltFailBeforeSending) {
  auto client = make_client();
  EXPECT_THROW(run(client->request(" ", AUDIT_PATH)), QuvelaApiException);
  EXPECT_THROW(run(client->request("GET", "https://elsewhere/x")), QuvelaApiException);
  EXPECT_EQ(simulator_->requests("audit"), 0);
}

TEST_F(QuvelaAdminApiClientTest, PagesFollowCursorsOverOneConnectionAndStopOnAShortPage) {
  auto client = make_client();

  const auto pages = pages_of(*client, AUDIT_QUERY);

  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].records_count(), 15u);
  EXPECT_EQ(pages[1].records_count(), 15u);
  EXPECT_EQ(pages[2].records_count(), 10u);
  EXPECT_TRUE(pages[2].next_cursor().has_value());  // short page: not followed
  EXPECT_EQ(simulator_->requests("audit"), 3);
  // Three requests over one TLS connection: the HTTP client has to read each body to its end and
  // keep the connection for the next page.
  EXPECT_EQ(simulator_->tls_connections(), 1);
  const auto sent = simulator_->control("GET", "/__control/requests").as_array();
  ASSERT_EQ(sent.size(), 3u);
  // Compared as raw text, which works as long as the cursor holds no character that JSON would
  // escape.
  EXPECT_THAT(sent[1].find("body")->as_string(),
              HasSubstr("\"cursor\":\"" + *pages[0].next_cursor() + "\""));
  EXPECT_THAT(sent[2].find("body")->as_string(),
              HasSubstr("\"cursor\":\"" + *pages[1].next_cursor() + "\""));
}

TEST_F(QuvelaAdminApiClientTest, RepeatedCursorFailsAfterHandingOutItsPage) {
  // The first request is answered normally, and the fault then makes the second page carry the
  // cursor that led to it.
  simulator_->fault("audit", R"({"after":1,"repeat_cursor":true})");
  auto client = make_client();
  std::exception_ptr error;

  const auto pages = pages_of(*client, AUDIT_QUERY, &error);

  // The repeat is reported by the call after the second page, so that page's records are not lost.
  // No third request goes out, as the count below shows.
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const QuvelaApiInvalidResponseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Quvela Admin API returned repeated next_cursor: " + *pages[0].next_cursor() + ".");
  }
  EXPECT_EQ(simulator_->requests("audit"), 2);
}

// A cursor holding a line feed, escapes and a forged line comes back in the
// message as one line of printable text; a printable cursor stays as it is.
TEST_F(QuvelaAdminApiClientTest, RepeatedHostileCursorIsNamedInItsPrintableForm) {
  // Each cursor as JSON text, and as the message shows it.
  for (const auto& [cursor, shown] : {
           // The outer quotes belong to the JSON text, so the parser sees a string literal. In the
           // first pair the line feed, carriage return and escape character come back as \n, \r
           // and \x1b. In the second, JSON's doubled backslash stands for one, which is printable
           // and is shown unchanged.
           std::pair<std::string, std::string>{
               R"("c1\n2025-12-01 00:00:00 ERROR quvelalogsync forged\u001b[2K\r")",
               R"(c1\n2025-12-01 00:00:00 ERROR quvelalogsync forged\x1b[2K\r)"},
           {R"("1733000000000,abc-\"q\" \\x")", R"(1733000000000,abc-"q" \x)"},
       }) {
    // Both answers hold 15 records, the page size, because a short page would end the sequence
    // before its cursor was followed.
    simulator_->fault(
        "audit",
        R"({"times":2,"filler_records":15,"filler_record":"{}","next_cursor":)" + cursor + "}");
    auto client = make_client();
    std::exception_ptr error;

    EXPECT_EQ(pages_of(*client, AUDIT_QUERY, &error).size(), 2u);

    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const QuvelaApiInvalidResponseError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Quvela Admin API returned repeated next_cursor: " + shown + ".");
    }
  }
}

// More records than were asked, or a cursor beyond 64 KiB: the page is
// refused as an invalid response, once, nothing handed out.
TEST_F(QuvelaAdminApiClientTest, PageWithMoreRecordsThanAskedOrAnOverlongCursorIsRefused) {
  struct Case {
    std::string fault;
    std::string message;
  };
  const Case cases[] = {
      {R"({"filler_records":4000})",
       "Quvela Admin API log response result.data holds 4000 records, more than the 15 asked."},
      {R"({"next_cursor":")" + std::string(70000, 'c') + R"("})",
       "Quvela Admin API log response result.meta.next_cursor is longer than the limit of 64 KiB: "
       "bytes=70000."},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    simulator_->reset();
    simulator_->fault("audit", c.fault);
    std::exception_ptr error;
    // No page comes out at all, unlike with a repeated cursor, where the page that carries it is
    // still handed out.
    EXPECT_TRUE(pages_of(*client, AUDIT_QUERY, &error).empty());
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const QuvelaApiInvalidResponseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(simulator_->requests("audit"), 1);
  }
}

TEST_F(QuvelaAdminApiClientTest, EmptyFirstPageEndsTheSequenceAndEarlyStopsRequestNothingMore) {
  auto client = make_client();
  // An endpoint without records still gives one page, an empty one, and then ends.
  const auto empty = pages_of(*client, LogQuery(QuvelaEndpointTypeConfig::AUTHENTICATION, {}, 15));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].records_count(), 0u);

  auto iterator = client->iter_log_pages(AUDIT_QUERY);
  // Creating the iterator sends nothing; the first request goes out with next().
  EXPECT_EQ(simulator_->requests("audit"), 0);
  // A weak pointer watches the records without keeping them alive, and the inner block ends the
  // page while the iterator still exists.
  std::weak_ptr<const utils::json::ValueSequence> records;
  {
    const std::optional<LogPage> page = run(iterator->next());
    ASSERT_TRUE(page.has_value());
    records = page->shared_records();
  }
  // The sequence keeps nothing of a page it handed out: its body and index
  // end with its batch, not when the next page is asked for.
  EXPECT_TRUE(records.expired());
  // Dropped only after the check above, since the end of the iterator would hide a reference it
  // was still holding. Leaving a sequence early sends no further request.
  iterator.reset();
  EXPECT_EQ(simulator_->requests("audit"), 1);
}

TEST_F(QuvelaAdminApiClientTest, ConcurrentSequencesShareTheClientAndACancelledOneStopsAtOnce) {
  simulator_->fault("activity", R"({"delay_ms":30000})");
  auto client = make_client();
  std::map<std::string, std::size_t> records;
  int finished = 0;
  // The coroutines reach the captured variables through this lambda object, so it has to be a
  // named local that lives until they have ended. The name is taken by value and so is kept in
  // each coroutine's own frame.
  auto read_all = [&](QuvelaEndpointTypeConfig type,
                      std::string name) -> boost::asio::awaitable<void> {
    auto iterator = client->iter_log_pages(LogQuery(type, {}, 15));
    while (auto page = co_await iterator->next()) records[name] += page->records_count();
  };
  auto on_done = [&](std::exception_ptr e) {
    // Thrown from a completion handler, this leaves run_one() and fails the test, so a broken
    // sequence cannot leave the loop below waiting.
    if (e) std::rethrow_exception(e);
    ++finished;
  };
  boost::asio::co_spawn(io_, read_all(QuvelaEndpointTypeConfig::AUDIT, "audit"), on_done);
  boost::asio::co_spawn(io_, read_all(QuvelaEndpointTypeConfig::PHONE, "phone"), on_done);
  boost::asio::cancellation_signal cancel;
  std::exception_ptr cancelled;
  bool cancelled_done = false;
  boost::asio::co_spawn(
      io_, read_all(QuvelaEndpointTypeConfig::ACTIVITY, "activity"),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        cancelled = e;
        cancelled_done = true;
      }));

  while (finished < 2) io_.run_one();
  // The activity sequence is still waiting for its answer, delayed by 30 s, when the other two
  // have read everything over the same client.
  EXPECT_FALSE(cancelled_done);
  // Terminal is the type that a spawned coroutine reacts to by default; a weaker request would be
  // ignored.
  cancel.emit(boost::asio::cancellation_type::terminal);
  while (!cancelled_done) io_.run_one();

  EXPECT_EQ(records["audit"], 40u);
  EXPECT_EQ(records["phone"], 30u);
  // Uses count() because operator[] would insert the missing entry. No page arrived before the
  // cancellation, so nothing was added under this name.
  EXPECT_EQ(records.count("activity"), 0u);
  ASSERT_TRUE(cancelled);
  // The cancellation comes out as the library's own system_error, not turned into an API error,
  // and it is not logged as a failure either.
  EXPECT_THROW(std::rethrow_exception(cancelled), boost::system::system_error);
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(QuvelaAdminApiClientTest, SuppliedHttpClientStaysOpenOwnOneIsClosed) {
  auto supplied = http_client();
  // Destroys the client straight away; an HTTP client handed in through the options belongs to the
  // caller and must remain open.
  make_client({.http_client = supplied}).reset();
  EXPECT_FALSE(supplied->is_closed());

  // No options are given, so this client creates its HTTP client itself and closes it in aclose().
  // Its key does not match the simulator's, so a request that still got through would meet a 401
  // and not the connection error expected below.
  QuvelaAdminAPIClient own(io_.get_executor(),
                           config::QuvelaConfig{simulator_->api_server(), "token", "key"});
  own.aclose();
  EXPECT_THROW(fetch(own, AUDIT_QUERY), QuvelaApiConnectionError);
}

// Adds nothing to the fixture but gives the proxy tests a suite name of their own.
class QuvelaAdminApiClientProxyTest : public QuvelaAdminApiClientTest {};

TEST_F(QuvelaAdminApiClientProxyTest, ReachesTheApiThroughAnAuthenticatingProxy) {
  const std::string password = "proxy-pw-7Qx";
  test_support::TinyproxyFixture proxy(simulator_->port(), "sync", password);
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());

  auto client =
      make_client({.http_client = http_client("http://sync:" + password + "@" + proxy_host)});
  EXPECT_EQ(fetch(*client, AUDIT_QUERY).records_count(), 15u);
  // CONNECT means that the proxy only passes a tunnel on, so TLS still runs between the client and
  // the simulator.
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT"));

  auto refused = make_client({.http_client = http_client("http://sync:wrong@" + proxy_host)});
  // A refusal by the proxy is reported as a connection error, not as an HTTP status of the API,
  // because no request reached the API.
  const auto error = fetch_failure<QuvelaApiConnectionError>(*refused, AUDIT_QUERY);
  EXPECT_EQ(std::string(error.what()),
            "Quvela Admin API request failed for GET " + audit_url() + ".");

  // Takes the text of the whole capture and not log_lines(), so lines from other loggers are
  // searched for the credentials as well.
  const std::string log = log_->text();
  EXPECT_THAT(log,
              AllOf(Not(HasSubstr(password)), Not(HasSubstr(test_support::SIMULATOR_SECRET_KEY))));
  EXPECT_THAT(exceptions::error_details(std::make_exception_ptr(error)), Not(HasSubstr("wrong")));
}

TEST(ClientProxyUrlTest, ConvertsTheConfiguredProxy) {
  using config::GlobalConfig;
  EXPECT_EQ(get_client_proxy_url(nullptr), std::nullopt);
  const GlobalConfig none{};
  EXPECT_EQ(get_client_proxy_url(&none), std::nullopt);
  const std::pair<std::string, std::string> cases[] = {
      {"proxy-1:3128", "http://proxy-1:3128"},
      {"user:pw@proxy-1:3128", "http://user:pw@proxy-1:3128"},
      {"http://proxy-1:3128", "http://proxy-1:3128"},
      {"https://proxy-1:443/", "https://proxy-1:443/"},
      {"HTTP://Proxy-1:3128", "HTTP://Proxy-1:3128"},
  };
  for (const auto& [value, expected] : cases) {
    const GlobalConfig global{.proxy_url = value};
    EXPECT_EQ(get_client_proxy_url(&global), expected);
  }
}

}  // namespace
}  // namespace qls::api_client
