// Which Admin API failures are transient, and how long to wait before the
// next attempt: exponential back-off with additive jitter, or the server's
// Retry-After, always under one cap. Never sleeps; delays are in seconds.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "api_client/http_date.hpp"
#include "api_client/http_headers.hpp"
#include "net/http/http_transport_error.hpp"

namespace qls::api_client {

// 408, 425, 429, 500, 502, 503, 504.
inline constexpr std::array<int, 7> DEFAULT_RETRY_STATUS_CODES = {408, 425, 429, 500,
                                                                  502, 503, 504};
inline constexpr std::string_view RETRY_AFTER_HEADER = "Retry-After";

struct RetryPolicyOptions {
  int max_attempts = 3;  // attempts in all, the first included
  double base_delay = 1.0;
  double max_delay = 30.0;  // caps back-off and Retry-After alike
  std::set<int> retry_status_codes{DEFAULT_RETRY_STATUS_CODES.begin(),
                                   DEFAULT_RETRY_STATUS_CODES.end()};
  bool respect_retry_after = true;
  double jitter_ratio = 0.2;  // largest jitter as a fraction of the back-off
};

// Immutable retry settings, e.g. RetryPolicy({.jitter_ratio = 0.0}).
class RetryPolicy {
 public:
  // Throws std::invalid_argument at the first violation, in this order:
  // "Retry max_attempts must be greater than or equal to 1.", "Retry
  // base_delay must not be negative.", "Retry max_delay must not be
  // negative.", "Retry jitter_ratio must not be negative.".
  explicit RetryPolicy(RetryPolicyOptions options = {});

  int max_attempts() const noexcept { return o_.max_attempts; }
  double base_delay() const noexcept { return o_.base_delay; }
  double max_delay() const noexcept { return o_.max_delay; }
  const std::set<int>& retry_status_codes() const noexcept { return o_.retry_status_codes; }
  bool respect_retry_after() const noexcept { return o_.respect_retry_after; }
  double jitter_ratio() const noexcept { return o_.jitter_ratio; }

 private:
  RetryPolicyOptions o_;
};

// The policy with every default; the program always uses it.
inline const RetryPolicy DEFAULT_RETRY_POLICY{};

// The parts of a failed response that the delay may depend on.
struct RetryResponse {
  int status_code;
  std::span<const HttpHeaderField> header_fields;  // looked up without regard to case
};

// A uniform draw from [0, 1). An empty source means the process-wide
// non-cryptographic generator (thread-safe).
using UniformRandom = std::function<double()>;

// True when a TLS-layer failure (an HttpTransportError with caused_by_tls) is
// anywhere in the chain that led to `error`, walked link by link to its end:
// to a program error's explicit cause when it has one, otherwise to the
// failure during whose handling it arose (std::throw_with_nested).
bool has_tls_error_cause(const std::exception& error) noexcept;

// Transient exactly when no TLS error is in the chain and the kind is
// timeout or network.
bool is_transient_exception(const net::http::HttpTransportError& error) noexcept;

// True when the status is one of the policy's retry_status_codes.
bool is_transient_status_code(int status_code, const RetryPolicy& policy) noexcept;

// Parses a trimmed Retry-After value: decimal digits are seconds (no bound);
// otherwise an HTTP-date (see parse_http_date) gives the seconds from the
// clock's reading (default utc_now, read only for a date) to it, 0 when in
// the past. Absent for an unusable value (absent, blank, "-1", "1.5", "soon").
std::optional<double> parse_retry_after(std::optional<std::string_view> value,
                                        const Clock& clock = {});

// Delay in seconds (never negative) after the failed attempt `attempt` (1 for
// the first). With respect_retry_after and a usable Retry-After in `response`
// it is that delay capped at max_delay, without jitter; otherwise
// min(base_delay * 2^(attempt-1), max_delay) plus jitter of up to
// jitter_ratio of it drawn from `random` (not drawn when either is 0), capped
// at max_delay again. The clock (default utc_now) is read only for a date.
// Throws std::invalid_argument for an attempt below 1.
double calculate_retry_delay(const RetryPolicy& policy, int attempt,
                             std::optional<RetryResponse> response = std::nullopt,
                             const Clock& clock = {}, const UniformRandom& random = {});

}  // namespace qls::api_client
