/*
 * Pins which createdAt texts extract_event_timestamp accepts and the UTC instant each one gives. A
 * helper wraps the text in a record and prints the result through format_syslog_timestamp, so
 * these expectations also depend on that function. Text that cannot be read gives an empty
 * optional and not an exception, which the helper prints as "absent".
 */
#include "siem/format/event_timestamp.hpp"

#include <gtest/gtest.h>

#include "siem/format/syslog_envelope.hpp"

namespace qls::siem {
namespace {

using utils::json::Object;
using utils::json::Value;

// The event time as the syslog TIMESTAMP prints it (microseconds shown
// separately so that truncation is visible).
std::string shown(const std::optional<EventTime>& t) {
  // Has to come first, as the next step dereferences the optional.
  if (!t) return "absent";
  // In C++ the remainder takes the sign of the dividend, so a time before 1970 gives a negative
  // one. Adding a million corrects it: -500000 becomes 500000, half a second into its second.
  const auto micros = t->time_since_epoch().count() % 1000000;
  return format_syslog_timestamp(t) + "/" + std::to_string(micros < 0 ? micros + 1000000 : micros);
}

std::string from_text(const char* created_at) {
  return shown(extract_event_timestamp(Value(Object{{"createdAt", created_at}})));
}

TEST(EventTimestampTest, AcceptedForms) {
  // A time without a zone is UTC, and an offset is subtracted: 12:30:00 with +01:00:30.5 becomes
  // 11:29:29.5. Fraction digits past the sixth are dropped. Any single character may separate date
  // and time, even a two-byte one. A week without a day means its Monday, so 2024-W18 is 29 April
  // and 2024-W18-3 is 1 May; 2020-W53-7 already falls in January 2021.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2024-05-01 12:30:45", "2024-05-01T12:30:45.000Z/0"},
      {"  2024-05-01T12:30:45Z ", "2024-05-01T12:30:45.000Z/0"},
      {"2024-05-01T14:30:45.123456+02:00", "2024-05-01T12:30:45.123Z/123456"},
      {"2024-05-01T14:30:45.5+02:00", "2024-05-01T12:30:45.500Z/500000"},
      {"2024-05-01T12:30:45.1234567Z", "2024-05-01T12:30:45.123Z/123456"},
      {"2024-05-01T12:30:45,25Z", "2024-05-01T12:30:45.250Z/250000"},
      {"2024-05-01", "2024-05-01T00:00:00.000Z/0"},
      {"20240501", "2024-05-01T00:00:00.000Z/0"},
      {"20240501T123045", "2024-05-01T12:30:45.000Z/0"},
      {"2024-05-01t1230", "2024-05-01T12:30:00.000Z/0"},
      {"2024-05-01x12", "2024-05-01T12:00:00.000Z/0"},
      {"2024-05-01T12:30-0130", "2024-05-01T14:00:00.000Z/0"},
      {"2024-05-01T12:30:00-01", "2024-05-01T13:30:00.000Z/0"},
      {"2024-05-01T12:30:00+01:00:30.5", "2024-05-01T11:29:29.500Z/500000"},
      {"2024-W18-3", "2024-05-01T00:00:00.000Z/0"},
      {"2024W183", "2024-05-01T00:00:00.000Z/0"},
      {"2024-W18", "2024-04-29T00:00:00.000Z/0"},
      {"2020-W53-7", "2021-01-03T00:00:00.000Z/0"},
      {"2024-05-01\xC3\xA9"
       "12:00",
       "2024-05-01T12:00:00.000Z/0"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00.000Z/0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(from_text(text), expected) << text;
}

TEST(EventTimestampTest, RefusedForms) {
  // Besides malformed text, this covers values that look right but do not exist: 2021 has no ISO
  // week 53, and April has no 31st. A lower-case z is refused although a lower-case t is accepted
  // as separator. The two dates at the ends of the range are valid as written, but their offsets
  // move them before year 1 or past year 9999.
  for (const char* text : {"",
                           "   ",
                           "2024-05",
                           "2024",
                           "24-05-01",
                           "2024-13-01",
                           "2024-04-31",
                           "2024-05-01T25:00",
                           "2024-05-01T12:60",
                           "2024-05-01T12:30:45z",
                           "2024-05-01T",
                           "2024-05-01T12:30:45.",
                           "2024-05-01T1",
                           "2024-05-01T12.5",
                           "2024-0501",
                           "2024-W54-1",
                           "2021-W53-1",
                           "2024-W18-8",
                           "0001-01-01T00:00:00+01:00",
                           "9999-12-31T23:30:00-01:00",
                           "not a date",
                           "2024-05-01T12:30:45+2",
                           "2024-05-01T12:30:45+24:00"})
    EXPECT_EQ(from_text(text), "absent") << text;
}

TEST(EventTimestampTest, OnlyATopLevelStringCounts) {
  // A number is not taken as Unix seconds, even when it would make a plausible time.
  EXPECT_FALSE(extract_event_timestamp(Value(Object{{"createdAt", 1714566645}})));
  EXPECT_FALSE(extract_event_timestamp(Value(Object{{"createdAt", nullptr}})));
  EXPECT_FALSE(
      extract_event_timestamp(Value(Object{{"user", Value(Object{{"createdAt", "2024-05-01"}})}})));
  // A record that is not an object has no members to look up, and gives no time instead of an
  // error.
  EXPECT_FALSE(extract_event_timestamp(Value("2024-05-01")));
}

}  // namespace
}  // namespace qls::siem
