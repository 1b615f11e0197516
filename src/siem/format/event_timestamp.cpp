/*
 * Reads a record's creation time from ISO 8601 text into a UTC time point. The record overloads
 * find and trim the member, then hand the text to parse_iso8601_utc, which takes the date, one
 * separator, the time of day and the zone from left to right. The helpers pass a position along,
 * and absence of a value means refusal at every level, so a malformed part ends the whole reading.
 * The only state kept between calls is a per-thread memo of the last ten-byte date.
 */
#include "siem/format/event_timestamp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "siem/format/fast_trim.hpp"
#include "utils/text.hpp"

namespace qls::siem {
namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` ASCII digits at `pos`; advances `pos` on success.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t count) {
  // Too few characters left or a non-digit among them leaves `pos` where it was. There is no sign
  // or space handling, so "-1" and " 1" are refused.
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Monday of ISO week `week` of ISO year `year`, plus `weekday - 1` days.
std::optional<sys_days> iso_week_date(int year, int week, int weekday) {
  if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
  // January 4 always lies in ISO week 1, so the Monday on or before it starts that week. For 2020
  // it is a Saturday, five days after Monday, which gives 2019-12-30.
  const sys_days jan4 = year_month_day{std::chrono::year{year}, January, day{4}};
  const sys_days week1_monday = jan4 - (std::chrono::weekday{jan4} - Monday);
  if (week == 53) {
    // Only years whose last ISO week is 53 have one.
    const sys_days next_jan4 = year_month_day{std::chrono::year{year + 1}, January, day{4}};
    const sys_days next_week1_monday = next_jan4 - (std::chrono::weekday{next_jan4} - Monday);
    // Week 53 exists only if its Monday comes before week 1 of the next year. For 2020 that is
    // 2020-12-28 against 2021-01-04, accepted; for 2021 both are 2022-01-03, refused.
    if (week1_monday + days{52 * 7} >= next_week1_monday) return std::nullopt;
  }
  return week1_monday + days{(week - 1) * 7 + (weekday - 1)};
}

std::optional<sys_days> read_date(std::string_view s, std::size_t& pos);

// The last date read on this thread from ten bytes ("YYYY-MM-DD"): the
// records of a page mostly share their day.
struct DateMemo {
  char text[10] = {};
  sys_days date;
  bool set = false;
};

// Parses the date part at the start of `s`; sets `pos` to its end.
std::optional<sys_days> parse_date(std::string_view s, std::size_t& pos) {
  // One memo per thread, so no lock is needed.
  thread_local DateMemo memo;
  constexpr std::size_t size = sizeof memo.text;
  // `set` guards the first call, when the memo holds no date yet. A hit must set `pos` just as
  // read_date would have.
  if (memo.set && s.size() >= size && std::memcmp(s.data(), memo.text, size) == 0) {
    pos = size;
    return memo.date;
  }
  const auto date = read_date(s, pos);
  // A date read from exactly these ten bytes (no byte after them decided it).
  if (date && pos == size) {
    std::memcpy(memo.text, s.data(), size);
    memo.date = *date;
    memo.set = true;
  }
  return date;
}

std::optional<sys_days> read_date(std::string_view s, std::size_t& pos) {
  pos = 0;
  const auto year = read_digits(s, pos, 4);
  if (!year || *year < 1) return std::nullopt;
  // The first hyphen fixes the style for the rest of the date, so mixed forms such as "2024-0131"
  // are refused.
  const bool extended = pos < s.size() && s[pos] == '-';
  if (extended) ++pos;
  if (pos < s.size() && s[pos] == 'W') {
    ++pos;
    const auto week = read_digits(s, pos, 2);
    if (!week) return std::nullopt;
    // "2020-W53" without a day means the Monday of that week.
    int weekday = 1;
    if (extended) {
      // The hyphen belongs to the date only if a digit follows; otherwise it is left for the
      // caller as the separator.
      if (pos + 1 < s.size() && s[pos] == '-' && is_digit(s[pos + 1])) {
        ++pos;
        weekday = *read_digits(s, pos, 1);
      }
    } else {
      // Without hyphens the day digit is required: "2020W53" is refused.
      const auto d = read_digits(s, pos, 1);
      if (!d) return std::nullopt;
      weekday = *d;
    }
    return iso_week_date(*year, *week, weekday);
  }
  const auto month = read_digits(s, pos, 2);
  if (!month) return std::nullopt;
  if (extended) {
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
  }
  const auto d = read_digits(s, pos, 2);
  if (!d) return std::nullopt;
  const year_month_day ymd{std::chrono::year{*year}, std::chrono::month(*month),
                           day(static_cast<unsigned>(*d))};
  // Rejects days that the calendar lacks, such as month 13 or February 30.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// HH[:MM[:SS[{.,}f+]]] or HH[MM[SS[{.,}f+]]], the whole of `s`. Ranges are
// checked by the caller.
struct TimeFields {
  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
};

std::optional<TimeFields> parse_time(std::string_view s) {
  TimeFields t;
  std::size_t pos = 0;
  int* const fields[3] = {&t.hour, &t.minute, &t.second};
  bool has_sep = false;
  int comps = 0;
  for (int comp = 0; comp < 3; ++comp) {
    const auto v = read_digits(s, pos, 2);
    if (!v) return std::nullopt;
    *fields[comp] = *v;
    comps = comp + 1;
    if (pos >= s.size() || comp == 2) break;
    // The character after the hour decides for the whole time whether colons are used. "10:3045"
    // and "1030:45" both stop after the minutes, and the leftover text is then refused.
    if (comp == 0) has_sep = s[pos] == ':';
    if (has_sep) {
      if (s[pos] != ':') break;
      ++pos;
    } else if (!is_digit(s[pos])) {
      break;
    }
  }
  if (pos < s.size()) {
    // Leftover text can only be a fraction, and only after seconds: "10:30.5" is refused.
    if (comps != 3 || (s[pos] != '.' && s[pos] != ',')) return std::nullopt;
    ++pos;
    if (pos >= s.size()) return std::nullopt;
    std::int64_t micros = 0;
    int digits = 0;
    for (; pos < s.size(); ++pos) {
      if (!is_digit(s[pos])) return std::nullopt;
      // Cuts and does not round: ".1234567" gives 123456. Further digits are still checked.
      if (digits < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++digits;
      }
    }
    // Pads short fractions to microseconds: ".5" becomes 500000.
    for (; digits < 6; ++digits) micros *= 10;
    t.micros = micros;
  }
  return t;
}

// Serves times of day and zone offsets alike, so 24:00 and a leap second of 60 are refused.
bool in_range(const TimeFields& t) { return t.hour <= 23 && t.minute <= 59 && t.second <= 59; }

microseconds to_duration(const TimeFields& t) {
  return hours{t.hour} + minutes{t.minute} + seconds{t.second} + microseconds{t.micros};
}

}  // namespace

std::optional<EventTime> parse_iso8601_utc(std::string_view text) noexcept {
  std::size_t pos = 0;
  const auto date = parse_date(text, pos);
  if (!date) return std::nullopt;
  EventTime result = time_point_cast<microseconds>(sys_time<microseconds>(*date));
  // A bare date stands for midnight UTC. Once a separator is present, at least an hour must
  // follow.
  if (pos < text.size()) {
    // Exactly one separator character, whatever it is (UTF-8 aware).
    utils::next_code_point(text, pos);
    std::string_view rest = text.substr(pos);
    std::size_t zone_at = 0;
    while (zone_at < rest.size() && rest[zone_at] != 'Z' && rest[zone_at] != '+' &&
           rest[zone_at] != '-')
      ++zone_at;
    if (zone_at == rest.size()) zone_at = std::string_view::npos;
    const std::string_view time_text = rest.substr(0, zone_at);
    const auto time = parse_time(time_text);
    if (!time || !in_range(*time)) return std::nullopt;
    result += to_duration(*time);
    if (zone_at != std::string_view::npos) {
      const std::string_view zone = rest.substr(zone_at);
      if (zone != "Z") {
        const bool negative = zone[0] == '-';
        const auto offset = parse_time(zone.substr(1));
        if (!offset || !in_range(*offset)) return std::nullopt;
        // Only HH, HH:MM, HHMM and HH:MM:SS[.f] are offsets; HHMMSS is not.
        const auto body = zone.substr(1);
        if (body.size() > 5 && body[2] != ':') return std::nullopt;
        const auto shift = to_duration(*offset);
        // Local time ahead of UTC is moved back: 10:00+02:00 becomes 08:00.
        result += negative ? shift : -shift;
      }
    }
  }
  // Years 1 to 9999 only.
  constexpr sys_days first_day = year_month_day{std::chrono::year{1}, January, day{1}};
  constexpr sys_days after_last_day = year_month_day{std::chrono::year{10000}, January, day{1}};
  // Checked after the zone shift, which can cross the limits: 9999-12-31T23:30-01:00 would fall in
  // year 10000.
  if (result < first_day || result >= after_last_day) return std::nullopt;
  return result;
}

std::optional<EventTime> extract_event_timestamp(const utils::json::Value& record) noexcept {
  if (!record.is_object()) return std::nullopt;
  const auto* created_at = record.find("createdAt");
  if (created_at == nullptr || !created_at->is_string()) return std::nullopt;
  const auto text = fast_trim(created_at->as_string());
  if (text.empty()) return std::nullopt;
  return parse_iso8601_utc(text);
}

std::optional<EventTime> extract_event_timestamp(const utils::json::View& record) noexcept {
  if (!record.is_object()) return std::nullopt;
  return event_timestamp_of_member(record.find("createdAt"));
}

std::optional<EventTime> event_timestamp_of_member(const utils::json::View& created_at) noexcept {
  if (!created_at || !created_at.is_string()) return std::nullopt;
  // Decoding escapes into `scratch` may allocate. The function is noexcept, so a bad_alloc leaving
  // it would end the program; it becomes an absent time instead.
  try {
    std::string scratch;
    const auto text = fast_trim(created_at.string(scratch));
    if (text.empty()) return std::nullopt;
    return parse_iso8601_utc(text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace qls::siem
