/*
 * Checks the text a syslog line gets in front of its payload, first as whole lines from three
 * envelope formatters, then piece by piece through the helpers for header values, timestamps,
 * severity and PRI. Timestamps pass through parse_iso8601_utc before they are formatted, so those
 * cases cover the pair of them. A missing or unfit header value becomes "-", while an out-of-range
 * number throws std::invalid_argument.
 */
#include "siem/format/syslog_envelope.hpp"

#include <gtest/gtest.h>

#include "siem/format/event_timestamp.hpp"

namespace qls::siem {
namespace {

using config::QuvelaEndpointTypeConfig;

// Facility and proc_id stay at their defaults. With severity 4 the expected PRI 132 is 16 * 8 + 4,
// which makes the default facility 16.
EnvelopeMetadata metadata_at(const char* time, std::string hostname = "collector01") {
  return EnvelopeMetadata{.timestamp = parse_iso8601_utc(time),
                          .hostname = std::move(hostname),
                          .syslog_severity = 4,
                          .msg_id = "authentication"};
}

TEST(SyslogEnvelopeTest, HeaderLayouts) {
  const auto metadata = metadata_at("2024-05-01 12:30:45");
  EXPECT_EQ(Rfc5424EnvelopeFormatter().format("P", metadata),
            "<132>1 2024-05-01T12:30:45.000Z collector01 quvela-log-sync - authentication - P");
  EXPECT_EQ(PartialSyslogEnvelopeFormatter().format("P", metadata),
            "<132>1 2024-05-01T12:30:45.000Z collector01 P");
  EXPECT_EQ(BareEnvelopeFormatter().format("P", metadata), "P");

  // The missing timestamp leaves "-" in its place, so the fields after it keep their positions.
  // PRI 134 is 16 * 8 + 6.
  auto without_time = EnvelopeMetadata{.timestamp = std::nullopt,
                                       .hostname = "collector01",
                                       .syslog_severity = 6,
                                       .proc_id = std::int64_t{1234},
                                       .msg_id = "phone"};
  EXPECT_EQ(Rfc5424EnvelopeFormatter().format("x y", without_time),
            "<134>1 - collector01 quvela-log-sync 1234 phone - x y");
}

TEST(SyslogEnvelopeTest, BareFormatterIgnoresInvalidMetadata) {
  // 99 is out of range for both numbers, so the bare formatter has to return the payload without
  // checking them.
  EnvelopeMetadata bad{
      .timestamp = std::nullopt, .hostname = "", .syslog_severity = 99, .facility = 99};
  EXPECT_EQ(BareEnvelopeFormatter().format("payload", bad), "payload");
  EXPECT_THROW(Rfc5424EnvelopeFormatter().format("payload", bad), std::invalid_argument);
}

TEST(SyslogEnvelopeTest, HeaderFieldSanitising) {
  const std::string long_name(300, 'h');
  // An unfit value is replaced whole, not stripped of its bad characters. The explicit lengths
  // keep the embedded NUL, since a plain literal would end before it and leave the acceptable
  // "host". "!" and "~" bound printable ASCII without the space, and 300 characters come back
  // uncut.
  const std::vector<std::pair<std::optional<SyslogHeaderValue>, std::string>> cases = {
      {std::nullopt, "-"},
      {SyslogHeaderValue(std::string("")), "-"},
      {SyslogHeaderValue(std::string("host name")), "-"},
      {SyslogHeaderValue(std::string("h\xC3\xA9te")), "-"},
      {SyslogHeaderValue(std::string("host\x01")), "-"},
      {SyslogHeaderValue(std::string("host\x7F")), "-"},
      {SyslogHeaderValue(std::string("host\0", 5)), "-"},
      {SyslogHeaderValue(std::string("collector\0-01.example", 22)), "-"},
      {SyslogHeaderValue(std::string("a!~z")), "a!~z"},
      {SyslogHeaderValue(long_name), long_name},
      {SyslogHeaderValue(std::int64_t{1234}), "1234"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(sanitize_syslog_header_value(value), expected);
}

TEST(SyslogEnvelopeTest, TimestampIsUtcMillisecondsTruncated) {
  EXPECT_EQ(format_syslog_timestamp(std::nullopt), "-");
  // Digits past the milliseconds are dropped, because rounding .999999 would carry into second 46.
  EXPECT_EQ(format_syslog_timestamp(parse_iso8601_utc("2024-05-01T12:30:45.999999")),
            "2024-05-01T12:30:45.999Z");
  EXPECT_EQ(format_syslog_timestamp(parse_iso8601_utc("2024-05-01T14:30:45.5+02:00")),
            "2024-05-01T12:30:45.500Z");
  EXPECT_EQ(format_syslog_timestamp(parse_iso8601_utc("0005-01-02T03:04:05.006")),
            "0005-01-02T03:04:05.006Z");
}

TEST(SyslogEnvelopeTest, SeverityAndPriArithmetic) {
  using T = QuvelaEndpointTypeConfig;
  // The scales run in opposite directions: CEF 6 gives 4, 7 and 8 give 3, and 9 gives 2. For
  // ACTIVITY both ends of the CEF range give 5.
  const std::vector<std::tuple<int, T, int>> cases = {
      {0, T::ACTIVITY, 5}, {10, T::ACTIVITY, 5}, {3, T::AUDIT, 6},          {5, T::AUDIT, 4},
      {0, T::PHONE, 6},    {4, T::PHONE, 4},     {6, T::AUTHENTICATION, 4}, {7, T::AUDIT, 3},
      {8, T::AUDIT, 3},    {9, T::AUDIT, 2},     {10, T::PHONE, 2},
  };
  for (const auto& [cef, type, expected] : cases)
    EXPECT_EQ(cef_severity_to_syslog_severity(cef, type), expected) << cef;
  EXPECT_EQ(calculate_syslog_pri(16, 5), 133);
  EXPECT_EQ(calculate_syslog_pri(0, 0), 0);
  EXPECT_EQ(calculate_syslog_pri(23, 7), 191);
}

TEST(SyslogEnvelopeTest, RangeMessages) {
  // Returning "no error" turns a call that fails to throw into a text mismatch.
  const auto message = [](auto&& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { calculate_syslog_pri(24, 0); }),
            "syslog facility must be between 0 and 23.");
  EXPECT_EQ(message([] { calculate_syslog_pri(-1, 0); }),
            "syslog facility must be between 0 and 23.");
  EXPECT_EQ(message([] { calculate_syslog_pri(16, 8); }),
            "syslog severity must be between 0 and 7.");
  EXPECT_EQ(
      message([] { cef_severity_to_syslog_severity(11, QuvelaEndpointTypeConfig::ACTIVITY); }),
      "cef severity must be between 0 and 10.");
  EXPECT_EQ(message([] { cef_severity_to_syslog_severity(-1, QuvelaEndpointTypeConfig::AUDIT); }),
            "cef severity must be between 0 and 10.");
}

}  // namespace
}  // namespace qls::siem
