/*
 * Converts between date texts and microseconds since 1970 in UTC. The parsers walk the text with a
 * shared position that digits and expect move forward, then hand the numbers to from_fields, which
 * checks them against the calendar. Formatting goes the other way, through split. Unreadable input
 * gives an empty optional, not an exception.
 */
#include "sim_time.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace qls::simulator {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // On failure pos stays where it was. Signs and blanks are not digits, so the result cannot be
  // negative.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

// Moves pos only on a match, which lets callers use it for optional characters as well as required
// ones.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<Micros> from_fields(int y, int mo, int d, int h, int mi, int sec, Micros frac) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ymd.ok() knows month lengths and leap years, so 30 February is refused, as are month 0 and day
  // 0. A leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec};
  return duration_cast<microseconds>(secs).count() + frac;
}

struct Fields {
  int y, mo, d, h, mi, s;
  Micros frac;
};

// Rounds down with floor instead of truncating, so times before 1970 split correctly: -1 becomes
// 1969-12-31 23:59:59 with a fraction of 999999.
Fields split(Micros t) {
  const auto tp = sys_time<microseconds>{microseconds{t}};
  const auto day_point = floor<days>(tp);
  const year_month_day ymd{day_point};
  const hh_mm_ss hms{floor<seconds>(tp - day_point)};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          (tp - floor<seconds>(tp)).count()};
}

// The order must stay Sunday first, because weekday::c_encoding() gives 0 for Sunday and is used
// as the index.
constexpr std::array<std::string_view, 7> DAY_NAMES = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<Micros> parse_iso8601(std::string_view s) {
  std::size_t pos = 0;
  const auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  const auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  const auto d = digits(s, pos, 2);
  if (!d) return std::nullopt;
  // A date alone means midnight UTC; a zone can follow only a time.
  if (pos == s.size()) return from_fields(*y, *mo, *d, 0, 0, 0, 0);
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  const auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  const auto mi = digits(s, pos, 2);
  if (!mi) return std::nullopt;
  int sec = 0;
  Micros frac = 0;
  if (expect(s, pos, ':')) {
    const auto sv = digits(s, pos, 2);
    if (!sv) return std::nullopt;
    sec = *sv;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are skipped but still counted, so finer fractions are cut off,
        // not rounded.
        if (n < 6) frac = frac * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // Scales short fractions up to microseconds: ".25" gives 25 with n = 2, and four more rounds
      // make it 250000.
      for (; n < 6; ++n) frac *= 10;
    }
  }
  Micros offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '+' ? 1 : -1;
      ++pos;
      const auto oh = digits(s, pos, 2);
      if (!oh) return std::nullopt;
      // The result is ignored on purpose: the colon is optional, so "+02:00" and "+0200" read
      // alike.
      expect(s, pos, ':');
      const auto om = digits(s, pos, 2);
      if (!om || *oh > 23 || *om > 59) return std::nullopt;
      offset = sign * (*oh * 3600 + *om * 60) * MICROS_PER_SECOND;
    }
  }
  if (pos != s.size()) return std::nullopt;
  const auto t = from_fields(*y, *mo, *d, *h, *mi, sec, frac);
  if (!t) return std::nullopt;
  // A local time ahead of UTC has a positive offset, so it is subtracted: 14:30 at +02:00 becomes
  // 12:30 UTC.
  return *t - offset;
}

std::optional<Micros> parse_query_datetime(std::string_view s) {
  // With 19 characters and a blank at index 10, the only form parse_iso8601 accepts has full
  // seconds and neither fraction nor zone.
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  return parse_iso8601(s);
}

std::optional<Micros> parse_http_date(std::string_view s) {
  // "Sun, 14 Dec 2025 12:18:05 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  std::size_t pos = 5;
  const auto d = digits(s, pos, 2);
  if (!d || !expect(s, pos, ' ')) return std::nullopt;
  // Stays 0 when no month name matches; the comparison is case-sensitive.
  int mo = 0;
  for (std::size_t i = 0; i < MONTH_NAMES.size(); ++i)
    if (s.substr(pos, 3) == MONTH_NAMES[i]) mo = static_cast<int>(i) + 1;
  pos += 3;
  if (mo == 0 || !expect(s, pos, ' ')) return std::nullopt;
  const auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, ' ')) return std::nullopt;
  const auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  const auto mi = digits(s, pos, 2);
  if (!mi || !expect(s, pos, ':')) return std::nullopt;
  const auto sec = digits(s, pos, 2);
  if (!sec) return std::nullopt;
  const auto t = from_fields(*y, mo, *d, *h, *mi, *sec, 0);
  if (!t) return std::nullopt;
  // The day name is checked against the computed date: 14 Dec 2025 is a Sunday, so c_encoding() is
  // 0 and the text must start with "Sun".
  const weekday wd{floor<days>(sys_time<microseconds>{microseconds{*t}})};
  if (s.substr(0, 3) != DAY_NAMES[wd.c_encoding()]) return std::nullopt;
  return t;
}

std::string format_time(Micros t, TimeStyle style) {
  const Fields f = split(t);
  char buf[64];
  switch (style) {
    case TimeStyle::zulu_millis:
      // Milliseconds are cut off, not rounded: a fraction of 250999 prints as 250.
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", f.y, f.mo, f.d, f.h,
                    f.mi, f.s, static_cast<int>(f.frac / 1000));
      break;
    case TimeStyle::zulu:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.y, f.mo, f.d, f.h, f.mi,
                    f.s);
      break;
    case TimeStyle::blank:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.y, f.mo, f.d, f.h, f.mi,
                    f.s);
      break;
    case TimeStyle::offset_micros: {
      // Shifts the clock by two hours before splitting, so the date rolls over as well: 23:00 UTC
      // on 30 April prints as 01:00+02:00 on 1 May, the same instant.
      const Fields l = split(t + 2 * 3600 * MICROS_PER_SECOND);
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+02:00", l.y, l.mo, l.d,
                    l.h, l.mi, l.s, static_cast<long long>(l.frac));
      break;
    }
  }
  return buf;
}

std::string format_query_datetime(Micros t) { return format_time(t, TimeStyle::blank); }

Micros now_micros() {
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qls::simulator
