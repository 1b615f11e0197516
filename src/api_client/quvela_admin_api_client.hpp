// The program's only door to the Quvela Admin API: signs every attempt,
// retries transient failures, turns final failures into the program's error
// types and follows the cursors of the log pages. One instance is shared by
// every job of a run on the one event loop; it holds no per-request state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api_client/http_date.hpp"
#include "api_client/log_page.hpp"
#include "api_client/log_page_source.hpp"
#include "api_client/log_query.hpp"
#include "api_client/retry_policy.hpp"
#include "config/model/config.hpp"
#include "net/http/http_client.hpp"
#include "utils/json_value.hpp"
#include "utils/time_source.hpp"

namespace qls::api_client {

inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{30'000};

struct QuvelaAdminAPIClientOptions {
  // Consulted only when the client makes its own HTTP client: its proxy_url
  // becomes the proxy (see get_client_proxy_url).
  std::optional<config::GlobalConfig> global_config;
  // A caller's HTTP client, used with its own settings and never closed here.
  std::shared_ptr<net::http::HttpClient> http_client;
  // The name of the account the client serves, added as "account=NAME" to its
  // log lines; empty (the quvela section): the lines as they always were.
  std::string account;
  // Dates every attempt, is "now" for Retry-After dates and waits between
  // two attempts; must outlive the client. Null: utils::real_time().
  utils::TimeSource* time = nullptr;
  // Per-phase time-out of every request; absent means none.
  net::http::HttpTimeout timeout = DEFAULT_REQUEST_TIMEOUT;
  // Absent means DEFAULT_RETRY_POLICY.
  std::optional<RetryPolicy> retry_policy;
  // Told of every attempt's end: the HTTP status, or absent when no response
  // came; `retrying` when another attempt follows; the endpoint type of a
  // log page's request (absent for any other request). For statistics.
  std::function<void(std::optional<int> status, bool retrying,
                     std::optional<config::QuvelaEndpointTypeConfig> endpoint_type)>
      on_attempt;
};

// The proxy the client's own HTTP client uses: absent without a global
// configuration or proxy_url; a value containing "://" unchanged; any other
// value (host:port, optionally with user information) behind "http://".
std::optional<std::string> get_client_proxy_url(const config::GlobalConfig* global_config);

class QuvelaAdminAPIClient final : public LogPageSource {
 public:
  // Keeps the credentials (api_server without trailing "/") and, unless one is
  // supplied, creates its own HTTP client on `executor`: the proxy of the
  // global configuration, environment ignored, TLS verified against the
  // quvela section's ca_file or, without one, the system roots. Connects
  // nothing yet.
  QuvelaAdminAPIClient(boost::asio::any_io_executor executor,
                       const config::QuvelaConfig& quvela_config,
                       QuvelaAdminAPIClientOptions options = {});
  // Runs aclose().
  ~QuvelaAdminAPIClient() override;
  QuvelaAdminAPIClient(const QuvelaAdminAPIClient&) = delete;
  QuvelaAdminAPIClient& operator=(const QuvelaAdminAPIClient&) = delete;

  const std::string& api_server() const noexcept { return api_server_; }
  const RetryPolicy& retry_policy() const noexcept { return retry_policy_; }
  const net::http::HttpTimeout& timeout() const noexcept { return timeout_; }

  // Closes the HTTP client, releasing its pooled connections, when this
  // object created it; a supplied HTTP client stays open. Idempotent.
  void aclose() noexcept;

  // Sends a signed request with retries and returns the response's JSON value
  // (null for 204 or an empty body). Throws exceptions::QuvelaApiException for
  // a request that cannot be built, QuvelaApiTimeoutError /
  // QuvelaApiConnectionError when no response was obtained,
  // QuvelaApiStatusCodeError for a final unsuccessful status and
  // QuvelaApiInvalidResponseError for a body that is not JSON. A cancellation
  // of the caller abandons the request and propagates unchanged.
  boost::asio::awaitable<utils::json::Value> request(std::string method, std::string path,
                                                     std::string body = {}) const;

  // GET of the query's endpoint path with the query's JSON body; the
  // validated page. Throws as request() and LogPage::from_response.
  boost::asio::awaitable<LogPage> fetch_log_page(const LogQuery& query) const;

  // The pages of `query`, following next cursors; stops after an empty page,
  // a page shorter than per_page or one without next cursor. A next cursor
  // seen before in the sequence throws QuvelaApiInvalidResponseError
  // "Quvela Admin API returned repeated next_cursor: {cursor}." (the cursor
  // as utils::printable writes it) after that page was handed out. A page
  // with more records than per_page is an invalid response. This client must
  // outlive the iterator.
  std::unique_ptr<LogPageIterator> iter_log_pages(const LogQuery& query) override;

 private:
  struct AttemptResult;
  boost::asio::awaitable<AttemptResult> send_request_with_retries(
      const std::string& method, const std::string& path, const std::string& url,
      const std::string& body,
      std::optional<config::QuvelaEndpointTypeConfig> endpoint_type = std::nullopt) const;
  boost::asio::awaitable<void> sleep_for(double seconds) const;

  const std::string api_server_;
  const std::string system_token_;
  const std::string secret_key_;
  const std::shared_ptr<net::http::HttpClient> client_;
  const bool owns_client_;
  utils::TimeSource& time_;
  const Clock clock_;  // the date of time_'s wall clock
  const net::http::HttpTimeout timeout_;
  const RetryPolicy retry_policy_;
  const std::function<void(std::optional<int>, bool,
                           std::optional<config::QuvelaEndpointTypeConfig>)>
      on_attempt_;
  // " account=NAME" for a named account's client, else empty.
  const std::string account_suffix_;
};

}  // namespace qls::api_client
