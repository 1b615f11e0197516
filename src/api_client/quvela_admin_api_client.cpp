/*
 * Signs and sends requests to the Admin API, retries transient failures and turns the final
 * outcome into a value, a log page or an exception. request() and fetch_log_page() share one path:
 * build the URL, run send_request_with_retries(), then read the body, one as plain JSON and the
 * other as a LogPage. A success after retries is logged only once that body has been read. The
 * page iterator sits on top, calling fetch_log_page() once per step and taking the next cursor
 * from the page before.
 */
#include "api_client/quvela_admin_api_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "api_client/error_details.hpp"
#include "api_client/quvela_admin_api_request_builder.hpp"
#include "definitions.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace qls::api_client {

namespace asio = boost::asio;
using exceptions::QuvelaApiConnectionError;
using exceptions::QuvelaApiInvalidResponseError;
using exceptions::QuvelaApiStatusCodeError;
using exceptions::QuvelaApiTimeoutError;

namespace {

// Built on first use, so it does not depend on the order in which static objects of different
// files are initialised.
const utils::Logger& client_logger() {
  static const utils::Logger logger = utils::get_logger("api_client.quvela_admin_api_client");
  return logger;
}

// Removes every trailing slash, not just one: "host//" becomes "host", and a text of slashes only
// becomes empty.
std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// "" for the first attempt, " after N attempts" otherwise.
std::string format_attempts_message(int attempt) {
  return attempt <= 1 ? std::string() : fmt::format(" after {} attempts", attempt);
}

// Each part brings its own leading space, so absent details add nothing to the message: with only
// a code of 42 the result is " api_exception_code=42". The type and message are text from the
// response, hence sanitized and quoted before they reach an error or a log line.
std::string format_api_error_details(const AdminApiErrorDetails& details) {
  std::string text;
  if (details.exception_type) {
    text += " api_exception=" + utils::quoted(utils::sanitize_log_text(*details.exception_type));
  }
  if (details.code) text += fmt::format(" api_exception_code={}", *details.code);
  if (details.message) {
    text += " api_error_message=" + utils::quoted(utils::sanitize_log_text(*details.message));
  }
  return text;
}

// Maps the kind of transport failure to the program's error type and keeps the original exception
// as its cause. It must throw on every path, since the retry loop goes on to read a response that
// does not exist after a failure.
[[noreturn]] void throw_connection_error(const net::http::HttpTransportError& failure,
                                         std::exception_ptr cause, int attempt,
                                         const std::string& method, const std::string& url) {
  const std::string attempts = format_attempts_message(attempt);
  switch (failure.kind()) {
    case net::http::HttpTransportErrorKind::timeout:
      throw QuvelaApiTimeoutError(
          fmt::format("Quvela Admin API request timed out{} for {} {}.", attempts, method, url),
          std::move(cause));
    case net::http::HttpTransportErrorKind::network:
      throw QuvelaApiConnectionError(
          fmt::format("Quvela Admin API connection failed{} for {} {}.", attempts, method, url),
          std::move(cause));
    // The shift turns bytes into MiB. This message does not name the attempts, unlike the others.
    case net::http::HttpTransportErrorKind::body_too_large:
      throw exceptions::QuvelaApiResponseTooLargeError(
          fmt::format("Quvela Admin API response body exceeds the limit of {} MiB for {} {}.",
                      net::http::MAX_RESPONSE_BODY_BYTES >> 20, method, url),
          std::move(cause));
    // Leaves the switch for the general connection error below, which also ends the function for a
    // kind without a case.
    case net::http::HttpTransportErrorKind::other:
      break;
  }
  throw QuvelaApiConnectionError(
      fmt::format("Quvela Admin API request failed{} for {} {}.", attempts, method, url),
      std::move(cause));
}

// The details parsed from the body go into the message and, separately, into the exception's
// fields, so a caller can tell errors apart without reading the text.
[[noreturn]] void raise_for_http_error(const net::http::HttpResponse& response, int attempt,
                                       const std::string& method, const std::string& url) {
  AdminApiErrorDetails details = parse_admin_api_error_details(response.body());
  throw QuvelaApiStatusCodeError(
      fmt::format("Quvela Admin API request failed{} with HTTP {} for {} {}.{}",
                  format_attempts_message(attempt), response.status_code(), method, url,
                  format_api_error_details(details)),
      response.status_code(), details.exception_type, details.code, details.message);
}

// Final-failure lines are written only when the retries were used up.
bool retries_used_up(bool transient, int attempt, const RetryPolicy& policy) {
  // With max_attempts 3, a transient failure on attempt 3 gives true; a failure that is not
  // transient gives false on any attempt, as more tries were never the remedy. With max_attempts 1
  // nothing was retried, so it is false as well.
  return transient && policy.max_attempts() > 1 && attempt >= policy.max_attempts();
}

utils::json::Value read_response_json(const net::http::HttpResponse& response,
                                      const std::string& method, const std::string& url) {
  // The status is tested first, so a body sent along with a 204 is ignored. The empty braces are a
  // null JSON value.
  if (response.status_code() == 204 || response.body().empty()) return {};
  try {
    // The reader refuses bytes that are not UTF-8 wherever they stand.
    return utils::json::parse(response.body());
  } catch (const std::exception&) {
    throw QuvelaApiInvalidResponseError(
        fmt::format("Quvela Admin API returned invalid JSON for {} {}.", method, url),
        std::current_exception());
  }
}

// Takes the response over: its body is moved into the page, so the caller must not read it
// afterwards. per_page becomes the most records the page may hold.
LogPage read_log_page(net::http::HttpResponse&& response, std::size_t per_page,
                      const std::string& method, const std::string& url) {
  // A null value is not an object, so from_response() refuses it: an empty answer is an error for
  // a log page, whereas request() returns null for it.
  if (response.status_code() == 204 || response.body().empty())
    return LogPage::from_response(utils::json::Value());
  // Only a syntax error is reworded here, to name the method and URL. The shape, record count and
  // size errors of from_body() pass through unchanged.
  try {
    return LogPage::from_body(std::move(response).take_body(), {.max_records = per_page});
  } catch (const utils::json::JsonParseError&) {
    throw QuvelaApiInvalidResponseError(
        fmt::format("Quvela Admin API returned invalid JSON for {} {}.", method, url),
        std::current_exception());
  }
}

// Callers run this after reading the body, so a retry that ends in an unreadable body is not
// reported as a success.
void log_success_after_retry(const std::string& method, const std::string& path, int attempt,
                             const std::string& account_suffix) {
  if (attempt > 1) {
    client_logger().info(
        "Quvela Admin API request succeeded after retry: method={} path={} attempts={}{}", method,
        path, attempt, account_suffix);
  }
}

// Steps through the pages with one request per next(). Whether to go on is decided at the start of
// the following call, so a page is always handed out before its cursor can raise an error. With
// per_page 100 and pages of 100, 100 and 40 records, three calls fetch and the fourth ends the
// sequence without a request.
class ClientLogPageIterator final : public LogPageIterator {
 public:
  ClientLogPageIterator(const QuvelaAdminAPIClient& client, const LogQuery& query)
      : client_(client), query_(query) {
    // The starting cursor counts as seen, so a page that points back to where the sequence began
    // is caught as a repeat.
    if (query.cursor()) seen_cursors_.insert(*query.cursor());
  }

  asio::awaitable<std::optional<LogPage>> next() override {
    if (finished_) co_return std::nullopt;
    // Empty only on the first call, which sends the query as it was given.
    if (previous_) {
      const PreviousPage page = std::move(*previous_);
      previous_.reset();
      // A page of 99 records out of 100 ends the sequence even if it names a cursor; a full page
      // goes on only if it names one.
      if (page.records_count == 0 ||
          page.records_count < static_cast<std::size_t>(query_->per_page()) || !page.next_cursor) {
        finished_ = true;
        co_return std::nullopt;
      }
      const std::string& cursor = *page.next_cursor;
      // insert() reports false for a cursor already in the set. Without this check a server
      // repeating a cursor would keep the sequence running in a circle.
      if (!seen_cursors_.insert(cursor).second) {
        finished_ = true;
        throw QuvelaApiInvalidResponseError(fmt::format(
            "Quvela Admin API returned repeated next_cursor: {}.", utils::printable(cursor)));
      }
      // with_cursor() builds the new query completely before emplace() destroys the old one it was
      // copied from.
      query_.emplace(query_->with_cursor(cursor));
    }
    // Marked finished first so that a failed request also ends the sequence.
    finished_ = true;
    LogPage page = co_await client_.fetch_log_page(*query_);
    // Reached only when the fetch succeeded; after an exception the flag stays set and later calls
    // return absent.
    finished_ = false;
    // Taken before the page is moved out to the caller.
    previous_.emplace(PreviousPage{page.records_count(), page.next_cursor()});
    co_return page;
  }

 private:
  // What the next call needs of the page handed out last; not the page
  // itself, whose body and index are then its batch's alone and end with
  // its delivery.
  struct PreviousPage {
    std::size_t records_count = 0;
    std::optional<std::string> next_cursor;
  };

  const QuvelaAdminAPIClient& client_;
  std::optional<LogQuery> query_;
  // The starting cursor and each one followed since; it grows by at most one entry per page.
  std::unordered_set<std::string> seen_cursors_;
  std::optional<PreviousPage> previous_;
  bool finished_ = false;
};

}  // namespace

std::optional<std::string> get_client_proxy_url(const config::GlobalConfig* global_config) {
  if (global_config == nullptr || !global_config->proxy_url) return std::nullopt;
  const std::string& value = *global_config->proxy_url;
  if (value.find("://") != std::string::npos) return value;
  return "http://" + value;
}

// The successful response and the number of the attempt that brought it, counted from 1.
struct QuvelaAdminAPIClient::AttemptResult {
  net::http::HttpResponse response;
  int attempt;
};

namespace {

std::shared_ptr<net::http::HttpClient> make_http_client(
    asio::any_io_executor executor, const config::QuvelaConfig& quvela_config,
    const QuvelaAdminAPIClientOptions& options) {
  // A supplied client is returned as it is: the proxy, ca_file and user agent below are not
  // applied to it.
  if (options.http_client) return options.http_client;
  net::http::HttpClientOptions http_options;
  http_options.proxy_url =
      get_client_proxy_url(options.global_config ? &*options.global_config : nullptr);
  http_options.ca_file = quvela_config.ca_file;
  http_options.user_agent = "quvela-log-sync/" + std::string(APP_VERSION);
  return std::make_shared<net::http::HttpClient>(std::move(executor), std::move(http_options));
}

}  // namespace

// Members are initialised in the order the header declares them, and two depend on it: client_ is
// made while options are still whole, and clock_ needs time_ to be bound already.
QuvelaAdminAPIClient::QuvelaAdminAPIClient(asio::any_io_executor executor,
                                           const config::QuvelaConfig& quvela_config,
                                           QuvelaAdminAPIClientOptions options)
    : api_server_(strip_trailing_slashes(quvela_config.api_server)),
      system_token_(quvela_config.system_token),
      secret_key_(quvela_config.secret_key),
      client_(make_http_client(std::move(executor), quvela_config, options)),
      owns_client_(options.http_client == nullptr),
      time_(options.time ? *options.time : utils::real_time()),
      clock_([&time = time_] {
        // The lambda refers to the time source itself, not to this object. Wall-clock time is cut
        // to whole microseconds.
        return DateTime::utc(
            std::chrono::time_point_cast<std::chrono::microseconds>(time.system_now()));
      }),
      timeout_(options.timeout),
      retry_policy_(options.retry_policy ? *options.retry_policy : DEFAULT_RETRY_POLICY),
      on_attempt_(std::move(options.on_attempt)),
      account_suffix_(options.account.empty() ? std::string()
                                              : " account=" + utils::printable(options.account)) {
  // An absent time-out passes; zero or a negative one is refused.
  if (timeout_ && timeout_->count() <= 0) {
    throw std::invalid_argument("Request timeout must be greater than zero.");
  }
}

QuvelaAdminAPIClient::~QuvelaAdminAPIClient() { aclose(); }

void QuvelaAdminAPIClient::aclose() noexcept {
  if (owns_client_) client_->close();
}

// The texts are taken by value because a coroutine may start after the caller's temporaries are
// gone; the references passed on below point into this coroutine's own frame.
asio::awaitable<utils::json::Value> QuvelaAdminAPIClient::request(std::string method,
                                                                  std::string path,
                                                                  std::string body) const {
  const std::string normalized_method = normalize_http_method(method);
  const std::string url = build_url(api_server_, path);
  AttemptResult result = co_await send_request_with_retries(normalized_method, path, url, body);
  utils::json::Value value = read_response_json(result.response, normalized_method, url);
  log_success_after_retry(normalized_method, path, result.attempt, account_suffix_);
  co_return value;
}

// Each round ends in one of three ways: a 2xx response is returned, a transient failure with
// attempts left waits and loops, anything else throws. The reference parameters must stay alive
// throughout, which holds because both callers await the result in place.
asio::awaitable<QuvelaAdminAPIClient::AttemptResult>
QuvelaAdminAPIClient::send_request_with_retries(
    const std::string& method, const std::string& path, const std::string& url,
    const std::string& body, std::optional<config::QuvelaEndpointTypeConfig> endpoint_type) const {
  const int max_attempts = retry_policy_.max_attempts();
  for (int attempt = 1;; ++attempt) {
    // Signed anew in each round, so that the request carries the time of this attempt and not that
    // of one made before the delay.
    const SignedQuvelaAdminAPIRequest signed_request =
        prepare_signed_request(api_server_, system_token_, secret_key_, method, path, body, clock_);
    net::http::HttpRequest request{signed_request.method(), signed_request.url(),
                                   signed_request.headers(), std::nullopt};
    if (auto content = signed_request.content()) request.payload = std::string(*content);

    std::optional<net::http::HttpResponse> response;
    std::optional<net::http::HttpTransportError> failure;
    std::exception_ptr failure_ptr;
    // co_await is not allowed inside a catch handler, so the failure is only stored here and the
    // wait happens after the block. Other exceptions, such as a cancellation, leave at once
    // without a retry or a call of on_attempt_.
    try {
      response.emplace(co_await client_->send(std::move(request), timeout_));
    } catch (const net::http::HttpTransportError& error) {
      failure = error;
      failure_ptr = std::current_exception();
    }

    if (failure) {
      const bool transient = is_transient_exception(*failure);
      if (on_attempt_)
        on_attempt_(std::nullopt, attempt < max_attempts && transient, endpoint_type);
      if (attempt < max_attempts && transient) {
        // No response came, so there are no headers that could ask for a certain delay.
        const double delay = calculate_retry_delay(retry_policy_, attempt, std::nullopt, clock_);
        client_logger().warning(
            "Retrying Quvela Admin API request after transient error: method={} path={} "
            "error_type={} attempt={}/{} delay={:.2f}s{}",
            method, path, failure->type_name(), attempt, max_attempts, delay, account_suffix_);
        co_await sleep_for(delay);
        continue;
      }
      if (retries_used_up(transient, attempt, retry_policy_)) {
        client_logger().error(
            "Quvela Admin API request failed after retries: method={} path={} error_type={} "
            "attempts={}{}",
            method, path, failure->type_name(), attempt, account_suffix_);
      }
      throw_connection_error(*failure, failure_ptr, attempt, method, url);
    }

    const int status = response->status_code();
    // A redirect status such as 304 is not a success and takes the failure path.
    const bool success = status >= 200 && status <= 299;
    const bool transient = !success && is_transient_status_code(status, retry_policy_);
    // Told before any wait, so `retrying` announces an attempt that has not started yet.
    if (on_attempt_) on_attempt_(status, attempt < max_attempts && transient, endpoint_type);
    if (success) co_return AttemptResult{std::move(*response), attempt};

    if (attempt < max_attempts && transient) {
      // The headers go along so that a Retry-After of the server can shape the delay; clock_
      // supplies the "now" for one given as a date.
      const double delay = calculate_retry_delay(
          retry_policy_, attempt, RetryResponse{status, response->headers()}, clock_);
      client_logger().warning(
          "Retrying Quvela Admin API request after transient HTTP status: method={} path={} "
          "status_code={} attempt={}/{} delay={:.2f}s{}",
          method, path, status, attempt, max_attempts, delay, account_suffix_);
      co_await sleep_for(delay);
      continue;
    }
    if (retries_used_up(transient, attempt, retry_policy_)) {
      client_logger().error(
          "Quvela Admin API request failed after retries: method={} path={} status_code={} "
          "attempts={}{}",
          method, path, status, attempt, account_suffix_);
    }
    raise_for_http_error(*response, attempt, method, url);
  }
}

// Waits on the time source, not on a timer of its own, so a substituted source governs the delays
// too. 0.5 becomes 500 ms in steady-clock ticks.
asio::awaitable<void> QuvelaAdminAPIClient::sleep_for(double seconds) const {
  co_await time_.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

// The URL is the same for every page of an endpoint; the cursor travels in the body. The query is
// held by reference and must live until the page is returned.
asio::awaitable<LogPage> QuvelaAdminAPIClient::fetch_log_page(const LogQuery& query) const {
  const std::string method = "GET";
  const std::string path = query.endpoint_path();
  const std::string url = build_url(api_server_, path);
  AttemptResult result = co_await send_request_with_retries(
      method, path, url, serialize_log_query(query), query.endpoint_type());
  // Only the response is moved from; result.attempt is still valid for the log line. LogQuery
  // keeps per_page within 15..1000, so the cast cannot change its value.
  LogPage page = read_log_page(std::move(result.response),
                               static_cast<std::size_t>(query.per_page()), method, url);
  log_success_after_retry(method, path, result.attempt, account_suffix_);
  co_return page;
}

// The iterator copies the query but refers to this client; nothing is sent yet.
std::unique_ptr<LogPageIterator> QuvelaAdminAPIClient::iter_log_pages(const LogQuery& query) {
  return std::make_unique<ClientLogPageIterator>(*this, query);
}

}  // namespace qls::api_client
