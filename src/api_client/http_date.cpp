/*
 * Writes instants as HTTP dates and reads such dates back, using fixed English name tables instead
 * of the locale. Reading first reduces the text to tokens without comments or commas, then brings
 * the layouts to one order of day, month, year, time and optional zone. Small helpers turn each
 * token into a number or report it absent, and one absent field makes the whole date absent. The
 * tokens are views into a string owned by parse_http_date, so they are used only inside that call.
 */
#include "api_client/http_date.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "utils/time_source.hpp"

namespace qls::api_client {

namespace {

using namespace std::chrono;

// Sunday comes first because format_http_date indexes this table with weekday::c_encoding, where
// Sunday is 0.
constexpr std::array<std::string_view, 7> DAY_NAMES = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Kept in lower case because is_day_name lowers only the token before comparing it with these. One
// index walks both day tables, so their sizes must match.
constexpr std::array<std::string_view, 7> FULL_DAY_NAMES = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The width counts digits without the sign and never cuts a longer number: 7 at width 2 gives
// "07", -5 at width 4 gives "-0005".
void append_padded(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits of at most `max_len` characters as a number; absent otherwise.
std::optional<int> small_number(std::string_view text, std::size_t max_len) noexcept {
  // The length limit also keeps the sum below from overflowing an int; callers pass 2 or 4.
  if (!is_digits(text) || text.size() > max_len) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits on white space and commas after dropping (possibly nested) comments;
// absent for an unbalanced parenthesis.
std::optional<std::vector<std::string_view>> tokenize(std::string_view text, std::string& storage) {
  // The returned tokens point into storage, so the caller must keep it alive and unchanged while
  // using them.
  storage.clear();
  int depth = 0;
  for (char c : text) {
    if (c == '(') {
      ++depth;
      // Leaves a space where a comment began, so that "06(x)Nov" still splits into two tokens.
      storage += ' ';
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (depth == 0) {
      storage += (c == ',') ? ' ' : c;
    }
  }
  if (depth != 0) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::string_view rest(storage);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (i > start) tokens.push_back(rest.substr(start, i - start));
  }
  return tokens;
}

std::optional<unsigned> month_number(std::string_view token) noexcept {
  const std::string name = lower(token);
  for (std::size_t i = 0; i < MONTH_NAMES.size(); ++i)
    if (name == lower(MONTH_NAMES[i])) return static_cast<unsigned>(i + 1);
  return std::nullopt;
}

bool is_day_name(std::string_view token) {
  const std::string name = lower(token);
  for (std::size_t i = 0; i < DAY_NAMES.size(); ++i)
    if (name == lower(DAY_NAMES[i]) || name == FULL_DAY_NAMES[i]) return true;
  return false;
}

std::optional<int> full_year(std::string_view token) noexcept {
  auto year = small_number(token, 4);
  if (!year || token.size() < 2) return std::nullopt;
  // The number of digits picks the rule, not the value: "94" and "094" both give 1994, while
  // "0094" is the year 94. A single digit was refused above.
  if (token.size() == 2) return *year <= 68 ? 2000 + *year : 1900 + *year;
  if (token.size() == 3) return 1900 + *year;
  return *year;
}

struct TimeOfDay {
  int hour, minute, second;
};

std::optional<TimeOfDay> parse_time(std::string_view token) noexcept {
  std::array<int, 3> parts{0, 0, 0};
  std::size_t count = 0;
  while (true) {
    const std::size_t colon = token.find(':');
    // Refuses a fourth part before it could be written past the end of the array.
    if (count == parts.size()) return std::nullopt;
    auto part = small_number(token.substr(0, colon), 2);
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (colon == std::string_view::npos) break;
    token.remove_prefix(colon + 1);
  }
  // Seconds may be missing and then stay 0, so "08:49" is accepted but "08" is not.
  if (count < 2) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return TimeOfDay{parts[0], parts[1], parts[2]};
}

// Offset east of UTC in minutes; unknown names (military letters included,
// which RFC 5322 says to read as -0000) count as UTC.
std::optional<int> zone_offset(std::string_view token) {
  // Reading token[0] needs a non-empty token, which tokenize guarantees. "+0230" gives 150 and
  // "-0500" gives -300.
  if ((token[0] == '+' || token[0] == '-') && token.size() == 5 && is_digits(token.substr(1))) {
    const int hours = *small_number(token.substr(1, 2), 2);
    const int minutes = *small_number(token.substr(3, 2), 2);
    if (minutes > 59) return std::nullopt;
    const int offset = hours * 60 + minutes;
    return token[0] == '-' ? -offset : offset;
  }
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 8> NAMED = {{{"est", -5},
                                                  {"edt", -4},
                                                  {"cst", -6},
                                                  {"cdt", -5},
                                                  {"mst", -7},
                                                  {"mdt", -6},
                                                  {"pst", -8},
                                                  {"pdt", -7}}};
  const std::string name = lower(token);
  for (const auto& zone : NAMED)
    if (name == zone.name) return zone.hours * 60;
  // Only purely alphabetic names fall back to UTC; "+02:00" has six characters, misses the numeric
  // branch and is refused here.
  for (char c : name)
    if (c < 'a' || c > 'z') return std::nullopt;
  return 0;
}

}  // namespace

DateTime utc_now() {
  return DateTime::utc(time_point_cast<microseconds>(utils::real_time().system_now()));
}

// Calling an empty std::function would throw, hence the test first.
DateTime read_clock(const Clock& clock) { return clock ? clock() : utc_now(); }

std::string format_http_date(const DateTime& value) {
  // floor rounds towards the past, so half a second before 1970 becomes 23:59:59 on 31 December
  // 1969; a plain cast would round towards zero and give 1970.
  const sys_seconds instant = floor<seconds>(value.to_utc());
  const sys_days day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(instant - day);
  std::string out;
  out.reserve(29);
  out += DAY_NAMES[weekday(day).c_encoding()];
  out += ", ";
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  out += MONTH_NAMES[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  append_padded(out, static_cast<int>(date.year()), 4);
  out += ' ';
  append_padded(out, time.hours().count(), 2);
  out += ':';
  append_padded(out, time.minutes().count(), 2);
  out += ':';
  append_padded(out, time.seconds().count(), 2);
  out += " GMT";
  return out;
}

std::optional<sys_seconds> parse_http_date(std::string_view text) noexcept {
  // The strings and vectors below can throw on allocation, which would end the program if it left
  // a noexcept function.
  try {
    std::string storage;
    auto parsed = tokenize(text, storage);
    if (!parsed || parsed->empty()) return std::nullopt;
    std::vector<std::string_view> tokens = std::move(*parsed);
    // This may remove the only token, so the next test checks for an empty list again.
    if (is_day_name(tokens.front())) tokens.erase(tokens.begin());

    // RFC 850 writes the date as one token: "06-Nov-94".
    if (!tokens.empty() && tokens.front().find('-') != std::string_view::npos) {
      const std::string_view joined = tokens.front();
      const std::size_t first = joined.find('-');
      const std::size_t second = joined.find('-', first + 1);
      if (second == std::string_view::npos ||
          joined.find('-', second + 1) != std::string_view::npos)
        return std::nullopt;
      tokens.erase(tokens.begin());
      // The date becomes three tokens, "06", "Nov" and "94", so the size check and field order
      // below serve this form too.
      tokens.insert(tokens.begin(),
                    {joined.substr(0, first), joined.substr(first + 1, second - first - 1),
                     joined.substr(second + 1)});
    }
    if (tokens.size() < 4 || tokens.size() > 5) return std::nullopt;

    std::string_view day_token, month_token;
    std::vector<std::string_view> rest;
    if (month_number(tokens[0])) {  // asctime: month day time year
      month_token = tokens[0];
      day_token = tokens[1];
    } else {
      day_token = tokens[0];
      month_token = tokens[1];
    }
    rest.assign(tokens.begin() + 2, tokens.end());
    // The year and the time may come in either order (asctime puts the time first).
    std::string_view year_token = rest[0], time_token = rest[1];
    // Only a time contains a colon, so the colon tells which of the two tokens it is.
    if (rest[0].find(':') != std::string_view::npos) std::swap(year_token, time_token);

    const auto day_of_month = small_number(day_token, 2);
    const auto month = month_number(month_token);
    const auto year = full_year(year_token);
    const auto time = parse_time(time_token);
    if (!day_of_month || !month || !year || !time) return std::nullopt;
    int offset_minutes = 0;
    if (rest.size() == 3) {
      const auto offset = zone_offset(rest[2]);
      if (!offset) return std::nullopt;
      offset_minutes = *offset;
    }

    const year_month_day date{std::chrono::year{*year}, std::chrono::month{*month},
                              std::chrono::day{static_cast<unsigned>(*day_of_month)}};
    // Without this check sys_days would turn 31 April into 1 May instead of refusing it.
    if (!date.ok()) return std::nullopt;
    // The offset is east of UTC and so is subtracted: 08:49:37 +0200 gives 06:49:37, and the
    // result may fall on a neighbouring day.
    return sys_days(date) + hours(time->hour) + minutes(time->minute) + seconds(time->second) -
           minutes(offset_minutes);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qls::api_client
