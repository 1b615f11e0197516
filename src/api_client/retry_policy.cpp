#include "api_client/retry_policy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>

#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::api_client {

namespace {

// The process-wide source: an ordinary generator, guarded because delays may
// be computed from more than one thread.
double shared_uniform() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  // 53 random bits scaled into [0, 1): never 1.0, unlike some distributions.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

bool all_digits(std::string_view text) noexcept {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

double backoff_delay(const RetryPolicy& policy, int attempt, const UniformRandom& random) {
  // 2^(n-1) overflows to infinity for long policies; 0 times that would be NaN.
  const double growth = std::pow(2.0, attempt - 1);
  const double delay =
      policy.base_delay() == 0.0 ? 0.0 : std::min(policy.base_delay() * growth, policy.max_delay());
  if (policy.jitter_ratio() == 0.0 || delay == 0.0) return delay;
  const double u = random ? random() : shared_uniform();
  return std::min(delay + delay * policy.jitter_ratio() * u, policy.max_delay());
}

}  // namespace

RetryPolicy::RetryPolicy(RetryPolicyOptions options) : o_(std::move(options)) {
  if (o_.max_attempts < 1)
    throw std::invalid_argument("Retry max_attempts must be greater than or equal to 1.");
  // Written as negations so that NaN is refused too.
  if (!(o_.base_delay >= 0)) throw std::invalid_argument("Retry base_delay must not be negative.");
  if (!(o_.max_delay >= 0)) throw std::invalid_argument("Retry max_delay must not be negative.");
  if (!(o_.jitter_ratio >= 0))
    throw std::invalid_argument("Retry jitter_ratio must not be negative.");
}

bool has_tls_error_cause(const std::exception& error) noexcept {
  const std::exception* link = &error;
  std::exception_ptr holder;  // keeps the current link alive while it is read
  // Bounded, so that a chain that loops back on itself still ends.
  for (int depth = 0; link != nullptr && depth < 1000; ++depth) {
    if (const auto* transport = dynamic_cast<const net::http::HttpTransportError*>(link);
        transport != nullptr && transport->caused_by_tls())
      return true;
    // The explicit cause first, else the failure this one arose while handling.
    std::exception_ptr next;
    if (const auto* own = dynamic_cast<const exceptions::QuvelaLogSyncException*>(link))
      next = own->cause();
    if (!next)
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(link))
        next = nested->nested_ptr();
    if (!next) return false;
    holder = std::move(next);
    link = nullptr;
    try {
      std::rethrow_exception(holder);
    } catch (const std::exception& cause) {
      link = &cause;
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool is_transient_exception(const net::http::HttpTransportError& error) noexcept {
  if (has_tls_error_cause(error)) return false;
  return error.kind() == net::http::HttpTransportErrorKind::timeout ||
         error.kind() == net::http::HttpTransportErrorKind::network;
}

bool is_transient_status_code(int status_code, const RetryPolicy& policy) noexcept {
  return policy.retry_status_codes().contains(status_code);
}

std::optional<double> parse_retry_after(std::optional<std::string_view> value, const Clock& clock) {
  if (!value) return std::nullopt;
  const std::string_view text = utils::trim(*value);
  if (text.empty()) return std::nullopt;
  if (all_digits(text)) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Too many digits for a double still means "longer than any cap".
    if (error == std::errc::result_out_of_range) return HUGE_VAL;
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return seconds;
  }
  const auto date = parse_http_date(text);
  if (!date) return std::nullopt;
  const std::chrono::duration<double> delta = *date - read_clock(clock).to_utc();
  return std::max(delta.count(), 0.0);
}

double calculate_retry_delay(const RetryPolicy& policy, int attempt,
                             std::optional<RetryResponse> response, const Clock& clock,
                             const UniformRandom& random) {
  if (attempt < 1) throw std::invalid_argument("Retry attempt must be greater than or equal to 1.");
  if (policy.respect_retry_after() && response) {
    const auto delay =
        parse_retry_after(find_header(response->header_fields, RETRY_AFTER_HEADER), clock);
    if (delay) return std::min(*delay, policy.max_delay());
  }
  return backoff_delay(policy, attempt, random);
}

}  // namespace qls::api_client
