/*
 * Puts a syslog header in front of an already formatted payload, or passes the payload on bare.
 * The formatters append to a string the caller owns and differ in how many header fields they
 * write; those with a header share the helpers for priority, timestamp and field values. A missing
 * or unprintable field becomes the nil value, so the number of space-separated fields stays fixed.
 * A facility or severity out of range throws std::invalid_argument instead.
 */
#include "siem/syslog_envelope.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace qls::siem {
namespace {

// Both bounds are inclusive. The value is compared at 64 bits, so callers can narrow it to int
// afterwards without loss.
void ensure_in_range(std::int64_t value, std::string_view name, int minimum, int maximum) {
  if (value < minimum || value > maximum)
    throw std::invalid_argument(
        fmt::format("{} must be between {} and {}.", name, minimum, maximum));
}

void append_pri_version(std::string& out, const EnvelopeMetadata& metadata) {
  out += '<';
  // The largest priority is 23 * 8 + 7 = 191, three digits, so to_chars cannot run out of room and
  // its error code needs no check.
  char digits[8];
  const int pri = calculate_syslog_pri(metadata.facility, metadata.syslog_severity);
  out.append(digits, std::to_chars(digits, digits + sizeof digits, pri).ptr);
  out += '>';
  out += SYSLOG_VERSION;
}

// Needs v below 100: 7 gives "07", but a larger value would yield a first character beyond '9'.
void append_two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// The two scales run in opposite directions: 10 is the gravest in CEF, 0 in syslog. So 3 maps to
// 6, 4 to 4, 8 to 3 and 9 to 2. The range check comes first, so an activity event with severity 11
// still throws although its result is fixed.
int cef_severity_to_syslog_severity(std::int64_t cef_severity,
                                    config::QuvelaEndpointTypeConfig endpoint_type) {
  ensure_in_range(cef_severity, "cef severity", 0, 10);
  if (endpoint_type == config::QuvelaEndpointTypeConfig::ACTIVITY) return 5;
  if (cef_severity <= 3) return 6;
  if (cef_severity <= 6) return 4;
  if (cef_severity <= 8) return 3;
  return 2;
}

// Multiplying by 8 leaves the low three bits to the severity: facility 16 with severity 4 gives
// 132.
int calculate_syslog_pri(std::int64_t facility, std::int64_t severity) {
  ensure_in_range(facility, "syslog facility", 0, 23);
  ensure_in_range(severity, "syslog severity", 0, 7);
  return static_cast<int>(facility * 8 + severity);
}

void append_syslog_timestamp(std::string& out, const std::optional<EventTime>& timestamp) {
  using namespace std::chrono;
  if (!timestamp) {
    out += SYSLOG_NILVALUE;
    return;
  }
  // Rounding down, not toward zero, keeps the time of day non-negative for times before 1970 as
  // well.
  const auto day_start = floor<days>(*timestamp);
  const year_month_day ymd{day_start};
  // Anything finer than a millisecond is cut, not rounded, so a time never carries over into the
  // next second.
  const hh_mm_ss<milliseconds> tod{floor<milliseconds>(*timestamp - day_start)};
  const int year = static_cast<int>(ymd.year());
  // The year goes out as two pairs, 2024 as "20" and "24", which holds for years 0 to 9999.
  append_two(out, static_cast<unsigned>(year / 100));
  append_two(out, static_cast<unsigned>(year % 100));
  out += '-';
  append_two(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  append_two(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  append_two(out, static_cast<unsigned>(tod.hours().count()));
  out += ':';
  append_two(out, static_cast<unsigned>(tod.minutes().count()));
  out += ':';
  append_two(out, static_cast<unsigned>(tod.seconds().count()));
  const auto ms = static_cast<unsigned>(tod.subseconds().count());
  out += '.';
  // Milliseconds need three digits: 7 becomes '0' and then "07".
  out += static_cast<char>('0' + ms / 100);
  append_two(out, ms % 100);
  out += 'Z';
}

std::string format_syslog_timestamp(const std::optional<EventTime>& timestamp) {
  std::string out;
  append_syslog_timestamp(out, timestamp);
  return out;
}

// A single byte outside 0x21 to 0x7E rejects the whole value. The space is excluded because it
// separates header fields. An accepted value is returned as a view of the argument, so the
// caller's string must outlive the result.
std::string_view sanitize_syslog_header_value(std::string_view value) noexcept {
  if (value.empty()) return SYSLOG_NILVALUE;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return SYSLOG_NILVALUE;
  }
  return value;
}

std::string sanitize_syslog_header_value(const std::optional<SyslogHeaderValue>& value) {
  if (!value) return std::string(SYSLOG_NILVALUE);
  // A number needs no check: its digits and a possible minus sign are all printable and free of
  // spaces.
  if (const auto* number = std::get_if<std::int64_t>(&*value)) return std::to_string(*number);
  // The explicit string_view selects the checking overload; a plain std::string could convert to
  // either parameter type.
  return std::string(sanitize_syslog_header_value(std::string_view(std::get<std::string>(*value))));
}

// Each field is written even when its value is absent, so the payload starts right after the
// seventh space.
void Rfc5424EnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                         const EnvelopeMetadata& metadata) const {
  append_pri_version(out, metadata);
  out += ' ';
  append_syslog_timestamp(out, metadata.timestamp);
  out += ' ';
  out += sanitize_syslog_header_value(std::string_view(metadata.hostname));
  out += ' ';
  out += sanitize_syslog_header_value(std::string_view(metadata.app_name));
  out += ' ';
  out += sanitize_syslog_header_value(metadata.proc_id);
  out += ' ';
  out += metadata.msg_id ? sanitize_syslog_header_value(std::string_view(*metadata.msg_id))
                         : SYSLOG_NILVALUE;
  out += ' ';
  out += SYSLOG_NILVALUE;  // STRUCTURED-DATA
  out += ' ';
  out += payload;
}

void PartialSyslogEnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                               const EnvelopeMetadata& metadata) const {
  append_pri_version(out, metadata);
  out += ' ';
  append_syslog_timestamp(out, metadata.timestamp);
  out += ' ';
  out += sanitize_syslog_header_value(std::string_view(metadata.hostname));
  out += ' ';
  out += payload;
}

// The metadata is ignored, so no facility or severity is range-checked on this path.
void BareEnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                      const EnvelopeMetadata&) const {
  out += payload;
}

std::string Rfc5424EnvelopeFormatter::format(std::string_view payload,
                                             const EnvelopeMetadata& metadata) const {
  std::string out;
  format_to(out, payload, metadata);
  return out;
}

std::string PartialSyslogEnvelopeFormatter::format(std::string_view payload,
                                                   const EnvelopeMetadata& metadata) const {
  std::string out;
  format_to(out, payload, metadata);
  return out;
}

std::string BareEnvelopeFormatter::format(std::string_view payload,
                                          const EnvelopeMetadata&) const {
  return std::string(payload);
}

}  // namespace qls::siem
