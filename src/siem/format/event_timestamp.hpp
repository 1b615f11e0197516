// Event time of a raw log record: its top-level `createdAt` read as an ISO 8601
// date or date and time, in UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "utils/json_value.hpp"
#include "utils/json_view.hpp"

namespace qls::siem {

// A point in time in UTC with microsecond precision.
using EventTime = std::chrono::sys_time<std::chrono::microseconds>;

// The record's `createdAt` as UTC, or absent when the record is not an object,
// the member is not a string, is blank or does not read as an accepted ISO
// 8601 form within the years 1 to 9999 (after conversion to UTC). Never throws.
std::optional<EventTime> extract_event_timestamp(const utils::json::Value& record) noexcept;
// The same for a record read in place.
std::optional<EventTime> extract_event_timestamp(const utils::json::View& record) noexcept;
// The same for the record's `createdAt` member already found (absent when
// missing).
std::optional<EventTime> event_timestamp_of_member(const utils::json::View& created_at) noexcept;

// The text reading behind extract_event_timestamp, for an already trimmed
// text: YYYY-MM-DD, YYYYMMDD, YYYY-Www-D, YYYYWwwD or YYYY-Www, optionally one
// separator character and HH[:MM[:SS]] or HHMM[SS] with an optional fraction
// (",", "."; digits beyond six dropped), then optionally Z or +/-HH[:MM[:SS[.f]]]
// or +/-HHMM. A text without zone is UTC.
std::optional<EventTime> parse_iso8601_utc(std::string_view text) noexcept;

}  // namespace qls::siem
