/*
 * Pins down how format_http_date and parse_http_date turn instants into HTTP date text and back.
 * Table tests fix the exact output, the accepted spellings and the refused ones. A last test feeds
 * the formatter's output to the parser over many instants, so a change to one that the other does
 * not follow shows up there.
 */
#include "api_client/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qls::api_client {
namespace {

using namespace std::chrono;

TEST(HttpDateTest, FormatsImfFixdateInUtcDroppingFractions) {
  struct Case {
    DateTime value;
    std::string_view text;
  };
  const sys_days day = 2025y / 12 / 14;
  for (const auto& c : {
           // The first member is local time and the second its offset from UTC, so 14:18:05 at
           // +120 minutes prints as 12:18:05, and 23:30 at -90 minutes as 01:00 the next day.
           // Without an offset the time is printed as UTC. Fractions are cut, not rounded: one
           // microsecond before 2000 still prints 23:59:59 of 1999.
           Case{DateTime::utc(day + 12h + 18min + 5s), "Sun, 14 Dec 2025 12:18:05 GMT"},
           Case{{day + 7h + 5min + 9s + 999999us, std::nullopt}, "Sun, 14 Dec 2025 07:05:09 GMT"},
           Case{{day + 14h + 18min + 5s, minutes{120}}, "Sun, 14 Dec 2025 12:18:05 GMT"},
           // West of UTC across midnight and the year's end.
           Case{{sys_days{2025y / 12 / 31} + 23h + 30min, minutes{-90}},
                "Thu, 01 Jan 2026 01:00:00 GMT"},
           Case{DateTime::utc(sys_days{1994y / 11 / 6} + 8h + 49min + 37s),
                "Sun, 06 Nov 1994 08:49:37 GMT"},
           Case{DateTime::utc(sys_days{2024y / 2 / 29}), "Thu, 29 Feb 2024 00:00:00 GMT"},
           Case{DateTime::utc(sys_days{2000y / 1 / 1} - 1us), "Fri, 31 Dec 1999 23:59:59 GMT"},
       }) {
    EXPECT_EQ(format_http_date(c.value), c.text);
  }
}

TEST(HttpDateTest, ParsesTheThreeHttpFormsAndRfc5322Variants) {
  // Most cases spell this one instant. Zoned times are moved to UTC: 03:49:37 EST plus five hours,
  // or 01:49:37 PDT plus seven, gives 08:49:37.
  const sys_seconds reference = sys_days{1994y / 11 / 6} + 8h + 49min + 37s;
  struct Case {
    std::string_view text;
    sys_seconds expected;
  };
  // Two-digit years turn at 69: 68 is read as 2068 and 69 as 1969. A three-digit year is counted
  // from 1900, so 094 means 1994.
  for (const auto& c : {
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", reference},
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", reference},
           Case{"Sun Nov  6 08:49:37 1994", reference},
           Case{"06 Nov 1994 08:49:37 GMT", reference},      // no day name
           Case{"sun, 6 nov 1994 08:49:37 gmt", reference},  // case-insensitive
           Case{"Sun, 06 Nov 1994 08:49:37", reference},     // no zone: UTC
           Case{"Sun, 06 Nov 1994 08:49:37 -0000", reference},
           Case{"Sun, 06 Nov 1994 08:49:37 UT", reference},
           Case{"Sun, 06 Nov 1994 08:49:37 Z", reference},
           Case{"Sun, 06 Nov 1994 08:49:37 XYZ", reference},  // unknown zone: UTC
           Case{"Sun, 06 Nov 1994 10:49:37 +0200", reference},
           Case{"Sun, 06 Nov 1994 03:49:37 EST", reference},
           Case{"Sun, 06 Nov 1994 00:49:37 PST", reference},
           Case{"Sun, 06 Nov 1994 01:49:37 PDT", reference},
           Case{"Sun, 06 Nov 1994 08:49:37 GMT (comment)", reference},
           Case{"Sun, 06 Nov 1994 08:49 GMT", reference - 37s},  // seconds optional
           Case{"Sun, 06 Nov 094 08:49:37 GMT", reference},      // three-digit year
           Case{"Mon, 01-Jan-00 00:00:00 GMT", sys_days{2000y / 1 / 1}},
           Case{"Sat, 01-Jan-68 00:00:00 GMT", sys_days{2068y / 1 / 1}},
           Case{"Wed, 01-Jan-69 00:00:00 GMT", sys_days{1969y / 1 / 1}},
           Case{"Fri, 01 Jan 99 00:00:00 GMT", sys_days{1999y / 1 / 1}},
           Case{"Thu, 29 Feb 2024 23:59:59 GMT", sys_days{2024y / 2 / 29} + 23h + 59min + 59s},
       }) {
    // Comparing optionals lets a failed parse show up as a mismatch with its text, without reading
    // an empty result.
    EXPECT_EQ(parse_http_date(c.text), std::optional(c.expected)) << c.text;
  }
}

TEST(HttpDateTest, RefusesTextThatIsNotAPossibleDate) {
  // Offsets need four digits without a colon and minutes below 60, and after the zone only a
  // closed comment may follow.
  for (std::string_view text : {
           "",
           "soon",
           "-1",
           "1.5",
           "120 seconds",
           "Sun, 06 Nov 1994",
           "08:49:37",
           "Sun, 31 Apr 2025 08:49:37 GMT",  // no 31 April
           "Thu, 29 Feb 2025 08:49:37 GMT",  // not a leap year
           "Sun, 06 Nov 1994 24:00:00 GMT",  // hour 24
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 06 Foo 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 +02:00",
           "Sun, 06 Nov 1994 08:49:37 +0260",
           "Sun, 06 Nov 1994 08:49:37 GMT extra",
           "Sun, 06 Nov 1994 08:49:37:01 GMT",
           "Sunday, 06-Nov-94-1 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT (open",
           "Sun, 06 Nov 19944 08:49:37 GMT",
           "Sun, 06 Nov 1 08:49:37 GMT",
           "Sun, \xff\xfe Nov 1994 08:49:37 GMT",
       }) {
    EXPECT_EQ(parse_http_date(text), std::nullopt) << text;
  }
}

TEST(HttpDateTest, FormattedDatesReadBack) {
  const sys_days start = 1970y / 1 / 1;
  for (int step = 0; step < 2000; ++step) {
    // 37-day steps reach the year 2172. 4019 shares no factor with 86400, so each step gets a
    // different time of day.
    const Microseconds instant = start + days{step * 37} + seconds{step * 4019 % 86400};
    EXPECT_EQ(parse_http_date(format_http_date(DateTime::utc(instant))),
              std::optional(floor<seconds>(instant)));
  }
}

}  // namespace
}  // namespace qls::api_client
