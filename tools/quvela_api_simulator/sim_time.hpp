// Time texts the simulator reads and writes: record createdAt values, the
// query's filter bounds and the X-Date request header. Times are microseconds
// since 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qls::simulator {

using Micros = std::int64_t;

constexpr Micros MICROS_PER_SECOND = 1'000'000;

// Reads an ISO 8601 date ("YYYY-MM-DD") or date and time ("YYYY-MM-DDTHH:MM[:SS[.ffffff]]", with
// "T" or a blank between) with an optional "Z" or "+HH:MM"/"+HHMM" offset; no zone means UTC.
// Absent when unreadable.
std::optional<Micros> parse_iso8601(std::string_view text);

// Reads the log query's "YYYY-MM-DD HH:MM:SS" (taken as UTC). Absent when unreadable.
std::optional<Micros> parse_query_datetime(std::string_view text);

// Reads an IMF-fixdate ("Sun, 14 Dec 2025 12:18:05 GMT"). Absent when unreadable or the day name is
// wrong.
std::optional<Micros> parse_http_date(std::string_view text);

// The ways generated records write their createdAt.
enum class TimeStyle {
  zulu_millis,   // 2024-05-01T12:30:45.250Z
  zulu,          // 2024-05-01T12:30:45Z
  blank,         // 2024-05-01 12:30:45 (no zone: UTC)
  offset_micros  // 2024-05-01T14:30:45.250000+02:00
};
std::string format_time(Micros t, TimeStyle style);

// "YYYY-MM-DD HH:MM:SS" of a time, in UTC.
std::string format_query_datetime(Micros t);

// Current time.
Micros now_micros();

}  // namespace qls::simulator
