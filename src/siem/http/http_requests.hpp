// The requests of an HTTP target: one keep-alive connection per sender (the
// shared HTTP client with the target's TLS settings), the rules for a
// request's attempts (429, 502, 503 and 504 tried again with back-off and
// Retry-After; 401, 403 and other refusals at once), and the failure texts
// that follow the delivery message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/model/config.hpp"
#include "net/http/http_client.hpp"
#include "siem/sender_statistics.hpp"

namespace qls::siem {

// Attempts of one request, at most.
inline constexpr int MAX_HTTP_ATTEMPTS = 5;
// The first wait before another attempt; each further one doubles it.
inline constexpr std::chrono::milliseconds FIRST_RETRY_DELAY{500};
// The longest wait a Retry-After field is followed for.
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{60};

// Why a request of a batch failed: the text that follows the delivery message
// ("HTTP 400 from POST https://h/_bulk: ..."), and the transport failure
// behind it, if any (net::http::HttpTransportError).
class HttpRequestFailure : public std::runtime_error {
 public:
  HttpRequestFailure(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The wait that a Retry-After value asks for (delay seconds; an HTTP date is
// not read), at most MAX_RETRY_AFTER; absent for a value that is neither.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view value) noexcept;

// The start of a response body as a message shows it: one line, at most 200
// bytes of it, sanitised.
std::string body_start(std::string_view body);

// A URL as messages show it: without its query (which may carry credentials).
std::string shown_url(std::string_view url);

class HttpRequests {
 public:
  // For an HTTP target; `statistics` (may be null) counts every attempt;
  // `first_retry_delay` is the back-off's first wait.
  HttpRequests(const config::TargetConfig& target, std::shared_ptr<SenderStatistics> statistics,
               std::chrono::milliseconds first_retry_delay = FIRST_RETRY_DELAY);
  ~HttpRequests();
  HttpRequests(const HttpRequests&) = delete;
  HttpRequests& operator=(const HttpRequests&) = delete;

  // Sends `body` (kept alive by the caller) with `headers`, making up to
  // `attempts` attempts as the rules say; returns the 2xx answer. Throws
  // HttpRequestFailure; a cancellation passes through.
  boost::asio::awaitable<net::http::HttpResponse> send(std::string_view method,
                                                       const std::string& url,
                                                       std::optional<std::string_view> body,
                                                       net::http::HeaderList headers,
                                                       int attempts = MAX_HTTP_ATTEMPTS);
  // Connects (TLS handshake and certificate checks included) and sends
  // nothing. Throws HttpRequestFailure.
  boost::asio::awaitable<void> connect(const std::string& url);

  // The message text of a failed request, with the token (should an answer
  // echo it) shown as "***".
  std::string redacted(std::string text) const;
  std::chrono::milliseconds first_retry_delay() const noexcept { return first_retry_delay_; }

 private:
  net::http::HttpClient& client(const boost::asio::any_io_executor& executor);

  net::http::HttpClientOptions options_;
  std::optional<std::string> token_;
  net::http::HttpTimeout timeout_;
  std::shared_ptr<SenderStatistics> statistics_;
  std::chrono::milliseconds first_retry_delay_;
  std::unique_ptr<net::http::HttpClient> client_;  // made on the first request, on its loop
};

}  // namespace qls::siem
