/*
 * Checks when a failed request may be retried and how long to wait before the next attempt. The
 * delay tests give calculate_retry_delay a fixed clock and a scripted random source, so each
 * expected number can be worked out by hand. A usable Retry-After value sets the delay when the
 * policy respects it; otherwise exponential backoff with jitter does, and max_delay limits both.
 * The last tests turn to exceptions, where the kind of transport error and its chain of causes
 * decide together whether a failure is transient.
 */
#include "api_client/retry_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "exceptions/exceptions.hpp"

namespace qls::api_client {
namespace {

using namespace std::chrono;
using net::http::HttpTransportError;
using net::http::HttpTransportErrorKind;

// 1994-11-06 08:49:27 UTC: ten seconds before the reference Retry-After date.
const Microseconds NOW = sys_days{1994y / 11 / 6} + 8h + 49min + 27s;
const Clock CLOCK = [] { return DateTime::utc(NOW); };

// A random source that must not be consulted.
const UniformRandom NO_DRAW = []() -> double {
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned; the caller then finishes its calculation and the remaining checks run.
  ADD_FAILURE() << "random number drawn";
  return 0.0;
};

// Captures u by value because the returned callable outlives the parameter.
UniformRandom constant(double u) {
  return [u] { return u; };
}

// NO_DRAW is the default source, so a test that expects the header to decide also fails if the
// code slips into backoff with jitter. Tests that expect the fallback must pass a source of their
// own.
double delay_with_header(const RetryPolicy& policy, std::string_view value, int attempt = 1,
                         const UniformRandom& random = NO_DRAW) {
  // The header name is in lower case here and written "Retry-After" in other tests, so the lookup
  // has to ignore case.
  const HttpHeaders headers{{"Content-Type", "text/plain"}, {"retry-after", std::string(value)}};
  return calculate_retry_delay(policy, attempt, RetryResponse{503, headers}, CLOCK, random);
}

TEST(RetryPolicyTest, DefaultsAndTransientStatuses) {
  const RetryPolicy& policy = DEFAULT_RETRY_POLICY;
  EXPECT_EQ(policy.max_attempts(), 3);
  EXPECT_EQ(policy.base_delay(), 1.0);
  EXPECT_EQ(policy.max_delay(), 30.0);
  EXPECT_TRUE(policy.respect_retry_after());
  EXPECT_EQ(policy.jitter_ratio(), 0.2);
  for (int status : {408, 425, 429, 500, 502, 503, 504})
    EXPECT_TRUE(is_transient_status_code(status, policy)) << status;
  // 501, 505 and 599 are refused although 500 and 502 are accepted: the default is a list of
  // codes, not the whole 5xx range.
  for (int status : {200, 301, 304, 400, 401, 403, 404, 409, 501, 505, 599})
    EXPECT_FALSE(is_transient_status_code(status, policy)) << status;
  // The option replaces the default set instead of adding to it: with an empty set even 503 is not
  // transient.
  EXPECT_FALSE(is_transient_status_code(503, RetryPolicy({.retry_status_codes = {}})));
  EXPECT_TRUE(is_transient_status_code(418, RetryPolicy({.retry_status_codes = {418}})));
}

// Cases with two bad values expect the message of the earlier check, which fixes the order:
// max_attempts, base_delay, max_delay, jitter_ratio. NAN must be refused too, and since every
// ordered comparison with it is false, a plain "base_delay < 0" would let it pass.
TEST(RetryPolicyTest, ConstructionRefusesTheFirstInvalidValue) {
  struct Case {
    RetryPolicyOptions options;
    std::string_view message;
  };
  for (const auto& c : {
           Case{{.max_attempts = 0, .base_delay = -1},
                "Retry max_attempts must be greater than or equal to 1."},
           Case{{.base_delay = -0.5, .max_delay = -1}, "Retry base_delay must not be negative."},
           Case{{.base_delay = NAN}, "Retry base_delay must not be negative."},
           Case{{.max_delay = -1, .jitter_ratio = -1}, "Retry max_delay must not be negative."},
           Case{{.jitter_ratio = -0.1}, "Retry jitter_ratio must not be negative."},
       }) {
    try {
      RetryPolicy policy(c.options);
      // Reached when the constructor accepts the options, which would otherwise go unnoticed
      // because no exception arrives to be compared.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Nothing else is checked.
  EXPECT_NO_THROW(
      RetryPolicy({.max_attempts = 1, .base_delay = 60, .max_delay = 0, .jitter_ratio = 0}));
}

// The expected value is min(2^(attempt-1) * (1 + 0.2 * u), 30). Attempt 3 with u 0.25 gives 4 *
// 1.05 = 4.2. Attempt 6 with u 0.9 must stay at 30, so the cap applies after the jitter. At
// attempt 2000 the power exceeds the range of a double, and the result must still be the cap.
TEST(RetryPolicyTest, BackoffDoublesWithJitterUnderTheCap) {
  struct Case {
    int attempt;
    double u, expected;
  };
  for (const auto& c : {
           Case{1, 0.0, 1.0},
           Case{1, 0.5, 1.1},
           Case{1, 0.999999, 1.1999998},
           Case{2, 0.0, 2.0},
           Case{2, 0.5, 2.2},
           Case{3, 0.25, 4.2},
           Case{4, 0.0, 8.0},
           Case{5, 0.5, 17.6},
           Case{5, 0.999, 19.1968},
           Case{6, 0.0, 30.0},
           Case{6, 0.9, 30.0},
           Case{20, 0.5, 30.0},
           Case{2000, 0.5, 30.0},
       }) {
    // Factors such as 1.1 have no exact binary form, hence a tolerance instead of equality.
    EXPECT_NEAR(
        calculate_retry_delay(DEFAULT_RETRY_POLICY, c.attempt, std::nullopt, CLOCK, constant(c.u)),
        c.expected, 1e-9)
        << "attempt " << c.attempt << " u " << c.u;
  }
}

// Uses the built-in random source, so just the range can be checked: a draw in [0, 1) scales the
// delay by a factor from 1.0 up to, but not including, 1.2. ASSERT ends the test at the first
// value outside the range, which avoids up to a thousand repeated messages.
TEST(RetryPolicyTest, DefaultRandomSourceStaysWithinTheJitterBand) {
  for (int i = 0; i < 1000; ++i) {
    const double first = calculate_retry_delay(DEFAULT_RETRY_POLICY, 1);
    const double second = calculate_retry_delay(DEFAULT_RETRY_POLICY, 2);
    ASSERT_GE(first, 1.0);
    ASSERT_LT(first, 1.2);
    ASSERT_GE(second, 2.0);
    ASSERT_LT(second, 2.4);
  }
}

TEST(RetryPolicyTest, NoRandomDrawWithoutJitterOrWithoutDelay) {
  // Without jitter the results are exact powers of two, so EXPECT_EQ is enough; attempt 6 would
  // give 32 and is cut to 30.
  const RetryPolicy no_jitter({.jitter_ratio = 0});
  for (int attempt = 1; attempt <= 7; ++attempt)
    EXPECT_EQ(calculate_retry_delay(no_jitter, attempt, std::nullopt, CLOCK, NO_DRAW),
              std::min(std::pow(2.0, attempt - 1), 30.0));
  // The jitter ratio is still 0.2 here, so it is the zero delay that must prevent the draw. At
  // attempt 5000 the doubling overflows to infinity, and 0 times infinity is NaN, so a zero base
  // must not reach that product.
  for (int attempt : {3, 5000})
    EXPECT_EQ(calculate_retry_delay(RetryPolicy({.base_delay = 0}), attempt, std::nullopt, CLOCK,
                                    NO_DRAW),
              0.0);
  // Attempts count from 1; 0 is refused instead of producing half the base delay.
  EXPECT_THROW(calculate_retry_delay(DEFAULT_RETRY_POLICY, 0), std::invalid_argument);
  // A cap of 0 wins over the base delay, over a header of 120 seconds and over a date ten seconds
  // ahead, and leaves nothing to jitter.
  const RetryPolicy no_delay({.max_delay = 0});
  EXPECT_EQ(calculate_retry_delay(no_delay, 1, std::nullopt, CLOCK, NO_DRAW), 0.0);
  EXPECT_EQ(delay_with_header(no_delay, "120"), 0.0);
  EXPECT_EQ(delay_with_header(no_delay, "Sun, 06 Nov 1994 08:49:37 GMT"), 0.0);
}

// A fallback to backoff would call NO_DRAW, so these cases prove that the header itself was used.
// The long run of nines fits no built-in integer type, yet must count as a huge delay and be
// capped, not rejected. Zone offsets are applied: 10:49:37 +0200 and 03:49:37 EST both mean
// 08:49:37 UTC. A date in the past gives 0, not a negative delay.
TEST(RetryPolicyTest, RetryAfterSetsTheDelayWithoutJitterUnderTheCap) {
  struct Case {
    std::string_view value;
    double expected;
  };
  for (const auto& c : {
           Case{"0", 0.0},
           Case{"7", 7.0},
           Case{" 12 ", 12.0},
           Case{"007", 7.0},
           Case{"30", 30.0},
           Case{"120", 30.0},
           Case{"99999999999999999999999999999999999999999999999999999999999999999999999999999999"
                "99999999999999999999999999999999999999999999999999999999999999999999999999999999"
                "99999999999999999999999999999999999999999999999999999999999999999999999999999999"
                "99999999999999999999999999999999999999999999999999999999999999999999999999999999",
                30.0},
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", 10.0},   // IMF-fixdate
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", 10.0},  // RFC 850
           Case{"Sun Nov  6 08:49:37 1994", 10.0},        // asctime
           Case{"Sun, 06 Nov 1994 10:49:37 +0200", 10.0},
           Case{"Sun, 06 Nov 1994 03:49:37 EST", 10.0},
           Case{"Sun, 06 Nov 1994 08:49:37 -0000", 10.0},
           Case{"Sun, 06 Nov 1994 08:50:37 GMT", 30.0},  // capped
           Case{"Sun, 06 Nov 1994 08:49:00 GMT", 0.0},   // in the past
           Case{"Thu, 01 Jan 1970 00:00:00 GMT", 0.0},
       }) {
    EXPECT_DOUBLE_EQ(delay_with_header(DEFAULT_RETRY_POLICY, c.value), c.expected) << c.value;
  }
}

TEST(RetryPolicyTest, DateIsMeasuredFromAClockWithFractionsAndZone) {
  // 08:49:27.25 at UTC+01:00 is 07:49:27.25 UTC: an hour and 10 s before the date, capped.
  const Clock zoned = [] { return DateTime{NOW + 250ms, minutes{60}}; };
  // A clock value without an offset is taken as UTC: 37 - 27.25 = 9.75 s. With the +01:00 offset
  // the same reading lies an hour earlier, giving 3600 + 9.75 = 3609.75.
  const Clock naive = [] { return DateTime{NOW + 250ms, std::nullopt}; };
  // The default cap of 30 s would hide the hour of difference.
  const RetryPolicy uncapped({.max_delay = 1e6});
  const HttpHeaders headers{{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  EXPECT_DOUBLE_EQ(calculate_retry_delay(uncapped, 1, RetryResponse{429, headers}, zoned, NO_DRAW),
                   3609.75);
  EXPECT_DOUBLE_EQ(calculate_retry_delay(uncapped, 1, RetryResponse{429, headers}, naive, NO_DRAW),
                   9.75);
}

// Signs, fractions, exponents, hex, units and a day that does not exist (31 April) are refused,
// and so is the last value, a full-width digit five in UTF-8: just ASCII digits count. Each one
// yields the backoff for attempt 2 with u 0.5, 2 * 1.1 = 2.2.
TEST(RetryPolicyTest, UnusableRetryAfterFallsBackToBackoffWithJitter) {
  for (std::string_view value : {"-1", "1.5", "soon", "", "   ", "+5", "1e3", "0x10", "5 s",
                                 "Sun, 31 Apr 1994 08:49:37 GMT", "\xEF\xBC\x95"}) {
    EXPECT_DOUBLE_EQ(delay_with_header(DEFAULT_RETRY_POLICY, value, 2, constant(0.5)), 2.2)
        << value;
  }
  // A response without the header takes the same fallback: attempt 1 gives 1 * 1.1.
  const HttpHeaders without{{"Content-Type", "text/plain"}};
  EXPECT_DOUBLE_EQ(calculate_retry_delay(DEFAULT_RETRY_POLICY, 1, RetryResponse{503, without},
                                         CLOCK, constant(0.5)),
                   1.1);
}

TEST(RetryPolicyTest, RetryAfterIgnoredWhenNotRespected) {
  // Jitter is off so that the NO_DRAW default of the helper still holds while backoff sets the
  // delay: attempt 3 gives 4.0 although the header says 0.
  const RetryPolicy ignoring({.respect_retry_after = false, .jitter_ratio = 0});
  EXPECT_EQ(delay_with_header(ignoring, "0", 3), 4.0);
  EXPECT_EQ(delay_with_header(ignoring, "Sun, 06 Nov 1994 08:49:37 GMT", 1), 1.0);
}

TEST(RetryPolicyTest, ClockIsReadOnlyForTheDateForm) {
  int reads = 0;
  // Counts through a reference, so calls made on a copy of the lambda are counted as well.
  const Clock counting = [&] {
    ++reads;
    return DateTime::utc(NOW);
  };
  const HttpHeaders seconds_form{{"Retry-After", "3"}};
  calculate_retry_delay(DEFAULT_RETRY_POLICY, 1, RetryResponse{503, seconds_form}, counting);
  EXPECT_EQ(reads, 0);
  const HttpHeaders date_form{{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  calculate_retry_delay(DEFAULT_RETRY_POLICY, 1, RetryResponse{503, date_form}, counting);
  // The counter runs on from the first call, so 1 means no read for the seconds form and exactly
  // one for the date.
  EXPECT_EQ(reads, 1);
}

TEST(RetryPolicyTest, TransportFailuresAreTransientUnlessOtherOrCausedByTls) {
  struct Case {
    HttpTransportErrorKind kind;
    bool tls, transient;
  };
  // The TLS flag overrides the kind: network and timeout are transient on their own and final once
  // the flag is set.
  for (const auto& c : {
           Case{HttpTransportErrorKind::timeout, false, true},
           Case{HttpTransportErrorKind::network, false, true},  // refused connection
           Case{HttpTransportErrorKind::other, false, false},   // closed without answer
           Case{HttpTransportErrorKind::network, true, false},  // certificate verification
           Case{HttpTransportErrorKind::timeout, true, false},
       }) {
    EXPECT_EQ(is_transient_exception(HttpTransportError(c.kind, "x", c.tls, "failed")), c.transient)
        << static_cast<int>(c.kind) << " tls=" << c.tls;
  }
}

TEST(RetryPolicyTest, TlsCauseIsFoundAnywhereInTheChain) {
  // A read error raised while a TLS failure was being handled.
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      try {
        throw HttpTransportError(HttpTransportErrorKind::network, "tls_error", true, "bad record");
      } catch (...) {
        // Attaches the exception being handled, the TLS error, to the new read error. The read
        // error's own flag is false, so the cause can be found just by following the chain.
        std::throw_with_nested(
            HttpTransportError(HttpTransportErrorKind::network, "read_error", false, "reset"));
      }
    }
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(has_tls_error_cause(error));
    EXPECT_FALSE(is_transient_exception(error));
  }
  try {
    try {
      throw std::runtime_error("plain cause");
    } catch (...) {
      std::throw_with_nested(
          HttpTransportError(HttpTransportErrorKind::timeout, "read_timeout", false, "slow"));
    }
  } catch (const HttpTransportError& error) {
    // A nested cause alone does not make a failure final; it has to be a TLS error.
    EXPECT_FALSE(has_tls_error_cause(error));
    EXPECT_TRUE(is_transient_exception(error));
  }
  // An explicit cause is followed before the handling context.
  const auto tls = std::make_exception_ptr(
      HttpTransportError(HttpTransportErrorKind::network, "tls_error", true, "handshake"));
  // The TLS error sits two levels down, behind a wrapper that is not a transport error, so the
  // search must go through other exception types too.
  EXPECT_TRUE(has_tls_error_cause(exceptions::QuvelaApiConnectionError(
      "failed", std::make_exception_ptr(exceptions::QuvelaApiException("wrapped", tls)))));
  EXPECT_FALSE(has_tls_error_cause(exceptions::QuvelaApiConnectionError("failed")));
}

}  // namespace
}  // namespace qls::api_client
