// Dates as HTTP writes them: the IMF-fixdate of the X-Date request header, and
// the three HTTP-date forms a server may put in Retry-After. Locale-free.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qls::api_client {

using Microseconds = std::chrono::sys_time<std::chrono::microseconds>;

// A date-time as a clock reports it: the wall-clock fields, with or without a
// UTC offset. A value without offset counts as UTC wherever it is read.
struct DateTime {
  // The calendar fields, held as if they were UTC.
  Microseconds wall{};
  // Offset of `wall` from UTC (+02:00 is 120 minutes); absent: no zone.
  std::optional<std::chrono::minutes> utc_offset;

  // The instant in UTC (wall minus offset; wall itself without offset).
  Microseconds to_utc() const noexcept { return utc_offset ? wall - *utc_offset : wall; }

  // A UTC instant with the zone attached (offset zero).
  static DateTime utc(Microseconds instant) noexcept { return {instant, std::chrono::minutes{0}}; }
};

// An operation without arguments that returns the current date-time. An empty
// Clock means the default, `utc_now`.
using Clock = std::function<DateTime()>;

// The system's wall clock now, in UTC with the zone attached.
DateTime utc_now();

// Reads `clock`, or `utc_now` when it is empty.
DateTime read_clock(const Clock& clock);

// IMF-fixdate of the instant, e.g. "Sun, 14 Dec 2025 12:18:05 GMT". A value
// with offset is converted to UTC first; fractions of a second are dropped
// (07:05:09.999999 gives "07:05:09"). Years outside 0..9999 are written with
// their plain decimal digits.
std::string format_http_date(const DateTime& value);

// Parses an HTTP-date: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the RFC
// 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime form ("Sun Nov  6
// 08:49:37 1994"), read leniently by RFC 5322 date-time rules: optional day
// name, numeric zones ("+0200"), RFC 5322 zone names (UT, GMT, EST..PDT,
// military letters), comments in parentheses, folding white space. Two-digit
// years 00..68 mean 2000..2068, 69..99 mean 1969..1999; three-digit years add
// 1900. A missing or unknown zone, and "-0000", count as UTC. Returns the UTC
// instant, or absent for text that is not such a date or names an impossible
// date or time (day 31 of April, hour 24, second 60). Never throws.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) noexcept;

}  // namespace qls::api_client
