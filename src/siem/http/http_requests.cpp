/*
 * Makes single HTTP requests with a time limit and repeats them while the receiver answers that it
 * is temporarily unable. send returns only 2xx responses; everything else leaves as
 * HttpRequestFailure, with the token blanked out of the message. The client is made on first use
 * and shared by all later requests of the object.
 */
#include "siem/http/http_requests.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "net/http/http_transport_error.hpp"
#include "utils/pause.hpp"
#include "utils/text.hpp"

namespace qls::siem {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

// Too many requests and gateway or availability trouble may pass by themselves. Other statuses,
// 500 among them, fail on the first answer.
bool is_retried(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

net::http::HttpClientOptions client_options(const config::HttpTargetSettings& settings) {
  http::HttpClientOptions options;
  options.ca_file = settings.tls.ca_file;
  options.client_cert_file = settings.tls.cert_file;
  options.client_key_file = settings.tls.key_file;
  options.tls_server_name = settings.tls.server_name;
  options.tls_1_2_minimum = true;
  return options;
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view value) noexcept {
  value = utils::trim(value);
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole value must be digits: "2.5", "-1", a date or a number too large for 64 bits gives
  // nullopt, and send then uses its own back-off.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  // Capped before the multiplication, so a huge number of seconds cannot overflow the
  // milliseconds.
  return std::chrono::milliseconds(std::min<std::uint64_t>(seconds, MAX_RETRY_AFTER.count()) *
                                   1000);
}

std::string body_start(std::string_view body) {
  constexpr std::size_t SHOWN = 200;
  const bool cut = body.size() > SHOWN;
  // Cut first, so that a large body is not sanitized in full for a short message.
  std::string shown = utils::sanitize_log_text(body.substr(0, SHOWN));
  if (cut) shown += "...";
  return shown.empty() ? "(empty body)" : shown;
}

// Without a '?' find returns npos and the whole URL is kept. A bulk URL is shown up to "/_bulk".
std::string shown_url(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

HttpRequests::HttpRequests(const config::TargetConfig& target,
                           std::shared_ptr<SenderStatistics> statistics,
                           std::chrono::milliseconds first_retry_delay)
    : options_(client_options(*target.settings_of<config::HttpTargetSettings>())),
      token_(target.settings_of<config::HttpTargetSettings>()->token),
      timeout_(std::chrono::seconds(
          target.settings_of<config::HttpTargetSettings>()->request_timeout_seconds)),
      statistics_(std::move(statistics)),
      first_retry_delay_(first_retry_delay) {}

HttpRequests::~HttpRequests() = default;

http::HttpClient& HttpRequests::client(const asio::any_io_executor& executor) {
  // The first caller's executor stays with the client; an executor passed later has no effect.
  if (!client_) client_ = std::make_unique<http::HttpClient>(executor, options_);
  return *client_;
}

std::string HttpRequests::redacted(std::string text) const {
  // An empty token would match at every position, hence the test. Searching on from at + 3 skips
  // the inserted asterisks, so the loop ends even for a token made of asterisks.
  if (token_ && !token_->empty())
    for (auto at = text.find(*token_); at != std::string::npos; at = text.find(*token_, at + 3))
      text.replace(at, token_->size(), "***");
  return text;
}

asio::awaitable<http::HttpResponse> HttpRequests::send(std::string_view method,
                                                       const std::string& url,
                                                       std::optional<std::string_view> body,
                                                       http::HeaderList headers, int attempts) {
  http::HttpClient& pool = client(co_await asio::this_coro::executor);
  const std::string subject = fmt::format("{} {}", method, shown_url(url));
  std::chrono::milliseconds backoff = first_retry_delay_;
  for (int attempt = 1;; ++attempt) {
    // Built anew for each attempt because the send consumes it. The body is only a view, so the
    // caller's text must live until this coroutine ends.
    http::HttpRequest request{std::string(method), url, headers, std::nullopt, body};
    http::HttpResponse response;
    try {
      response = co_await pool.send(std::move(request), timeout_);
    } catch (const http::HttpTransportError& failure) {
      // Counted as a request without a status. It is not repeated here, whatever attempts remain.
      if (statistics_) statistics_->request_ended(std::nullopt);
      throw HttpRequestFailure(redacted(fmt::format("The request {} got no answer: {}", subject,
                                                    utils::sanitize_log_text(failure.what()))),
                               std::current_exception());
    }
    const int status = response.status_code();
    if (statistics_) statistics_->request_ended(status);
    if (status >= 200 && status < 300) co_return response;
    // With attempts at 1 even a 503 fails straight away. The message names the number of attempts
    // only when there was more than one.
    if (!is_retried(status) || attempt >= attempts) {
      throw HttpRequestFailure(redacted(fmt::format("HTTP {} from {}{}: {}", status, subject,
                                                    is_retried(status) && attempt > 1
                                                        ? fmt::format(" after {} attempts", attempt)
                                                        : std::string(),
                                                    body_start(response.body()))));
    }
    const auto asked = response.header("Retry-After");
    const std::optional<std::chrono::milliseconds> delay =
        asked ? retry_after_delay(*asked) : std::nullopt;
    // The receiver's wish replaces the back-off, which still doubles meanwhile. From 500 ms, with
    // a Retry-After of 3 only on the second answer and within the cap, the waits are 500, 3000 and
    // 2000 ms.
    co_await utils::pause(delay.value_or(backoff));
    backoff *= 2;
  }
}

asio::awaitable<void> HttpRequests::connect(const std::string& url) {
  http::HttpClient& pool = client(co_await asio::this_coro::executor);
  http::HttpRequest request{"GET", url, {}, std::nullopt, std::nullopt, true};
  try {
    // The result is dropped and statistics_ is not touched: only a transport error counts as
    // failure.
    co_await pool.send(std::move(request), timeout_);
  } catch (const http::HttpTransportError& failure) {
    throw HttpRequestFailure(redacted(fmt::format("Connecting for {} failed: {}", shown_url(url),
                                                  utils::sanitize_log_text(failure.what()))),
                             std::current_exception());
  }
}

}  // namespace qls::siem
