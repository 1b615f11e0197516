/*
 * Builds the header text that goes before a SIEM payload and appends both to the caller's string.
 * PRI, VERSION and TIMESTAMP are worked out for each message, while the tail from HOSTNAME on can
 * be built once by header_tail and passed to format_to for many messages. For the two syslog
 * envelopes, format calls the format_to without a tail, which computes one and forwards it.
 * Out-of-range numbers throw, whereas unusable header text becomes the nil value. The one state
 * kept between calls is a per-thread memo of the last second formatted.
 */
#include "siem/format/syslog_envelope.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qls::siem {
namespace {

void ensure_in_range(std::int64_t value, std::string_view name, int minimum, int maximum) {
  if (value < minimum || value > maximum)
    throw std::invalid_argument(
        fmt::format("{} must be between {} and {}.", name, minimum, maximum));
}

// append_pri_version copies SYSLOG_VERSION[0] alone, so a longer version would be cut short
// without this check.
static_assert(SYSLOG_VERSION.size() == 1);

// "<PRI>1 " (the blank after VERSION included).
void append_pri_version(std::string& out, const EnvelopeMetadata& metadata) {
  // Comes first because it throws for an out-of-range facility or severity, at which point `out`
  // is still unchanged.
  const int pri = calculate_syslog_pri(metadata.facility, metadata.syslog_severity);
  // The largest PRI is 23 * 8 + 7 = 191, so the longest text is "<191>1 ", seven characters.
  char text[8] = {'<'};
  char* end = std::to_chars(text + 1, text + 4, pri).ptr;
  *end++ = '>';
  *end++ = SYSLOG_VERSION[0];
  *end++ = ' ';
  out.append(text, static_cast<std::size_t>(end - text));
}

// What sanitize_syslog_header_value(value) returns, without a temporary.
void append_header_value(std::string& out, const std::optional<SyslogHeaderValue>& value) {
  if (!value) {
    out += SYSLOG_NILVALUE;
  } else if (const auto* number = std::get_if<std::int64_t>(&*value)) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *number).ptr);
  } else {
    out += sanitize_syslog_header_value(std::string_view(std::get<std::string>(*value)));
  }
}

// Needs `v` in 0 to 99, and pads: 7 gives "07".
void put_two(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

int cef_severity_to_syslog_severity(std::int64_t cef_severity,
                                    config::QuvelaEndpointTypeConfig endpoint_type) {
  ensure_in_range(cef_severity, "cef severity", 0, 10);
  if (endpoint_type == config::QuvelaEndpointTypeConfig::ACTIVITY) return 5;
  // Negative values have thrown above, so upper bounds are enough: 7 fails this test and the next,
  // and gives 3.
  if (cef_severity <= 3) return 6;
  if (cef_severity <= 6) return 4;
  if (cef_severity <= 8) return 3;
  return 2;
}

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
  // "YYYY-MM-DDTHH:MM:SS" of the last second written on this thread: the
  // records of a page are often seconds apart or fewer.
  struct SecondMemo {
    sys_seconds second;
    char text[19];
    bool set = false;
  };
  thread_local SecondMemo memo;
  // Rounds down, not toward zero, so the milliseconds below stay in 0 to 999 before 1970 too:
  // -0.25 s gives second -1 and 750 ms.
  const auto second = floor<seconds>(*timestamp);
  // A new memo's second is the epoch, so without `set` a first timestamp in that very second would
  // match and copy text that was never written.
  if (!memo.set || memo.second != second) {
    const auto day_start = floor<days>(second);
    const year_month_day ymd{day_start};
    const hh_mm_ss<seconds> tod{second - day_start};
    const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
    char* const text = memo.text;
    put_two(text, year / 100);
    put_two(text + 2, year % 100);
    text[4] = '-';
    put_two(text + 5, static_cast<unsigned>(ymd.month()));
    text[7] = '-';
    put_two(text + 8, static_cast<unsigned>(ymd.day()));
    text[10] = 'T';
    put_two(text + 11, static_cast<unsigned>(tod.hours().count()));
    text[13] = ':';
    put_two(text + 14, static_cast<unsigned>(tod.minutes().count()));
    text[16] = ':';
    put_two(text + 17, static_cast<unsigned>(tod.seconds().count()));
    memo.second = second;
    memo.set = true;
  }
  const auto ms = static_cast<unsigned>(
      duration_cast<milliseconds>(floor<milliseconds>(*timestamp) - second).count());
  char text[24];
  std::memcpy(text, memo.text, sizeof memo.text);
  text[19] = '.';
  text[20] = static_cast<char>('0' + ms / 100);
  put_two(text + 21, ms % 100);
  text[23] = 'Z';
  out.append(text, sizeof text);
}

std::string format_syslog_timestamp(const std::optional<EventTime>& timestamp) {
  std::string out;
  append_syslog_timestamp(out, timestamp);
  return out;
}

// The result views either the caller's text or the constant, so it must not outlive the text
// behind `value`.
std::string_view sanitize_syslog_header_value(std::string_view value) noexcept {
  if (value.empty()) return SYSLOG_NILVALUE;
  // Eight bytes at a time: any byte below 0x21 or from 0x7F up.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = ones * 0x80;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, 8);
    // Subtracting 0x21 sets the top bit of a byte below it (0x20 becomes 0xFF), and ~word leaves
    // out bytes that had that bit already. A borrow can mark the next byte wrongly, but only when
    // a lower byte really is below 0x21, so the test against zero stays exact.
    const std::uint64_t below = (word - ones * 0x21) & ~word & highs;
    // Adding 1 takes 0x7F to 0x80 but 0x7E only to 0x7F; bytes from 0x80 up show in `word` itself.
    // Only 0xFF carries into its neighbour, and it is refused anyway.
    const std::uint64_t del_or_high = ((word + ones * 0x01) | word) & highs;
    if ((below | del_or_high) != 0) return SYSLOG_NILVALUE;
  }
  // The last 0 to 7 bytes, or the whole of a short value.
  for (const char c : value.substr(i)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return SYSLOG_NILVALUE;
  }
  return value;
}

std::string sanitize_syslog_header_value(const std::optional<SyslogHeaderValue>& value) {
  if (!value) return std::string(SYSLOG_NILVALUE);
  if (const auto* number = std::get_if<std::int64_t>(&*value)) return std::to_string(*number);
  return std::string(sanitize_syslog_header_value(std::string_view(std::get<std::string>(*value))));
}

namespace {

// "<PRI>1 TIMESTAMP", then the tail and the payload: how both syslog
// envelopes go.
void append_header_and_payload(std::string& out, std::string_view payload,
                               const EnvelopeMetadata& metadata, std::string_view tail) {
  append_pri_version(out, metadata);
  append_syslog_timestamp(out, metadata.timestamp);
  out += tail;
  out += payload;
}

// " HOSTNAME ": how both tails begin.
std::string hostname_tail(const EnvelopeMetadata& metadata) {
  std::string tail = " ";
  tail += sanitize_syslog_header_value(std::string_view(metadata.hostname));
  tail += ' ';
  return tail;
}

}  // namespace

// Each field ends up non-empty and without blanks, so the fields keep their positions. With
// hostname "web 1", the default app name and no ids the tail is " - quvela-log-sync - - - ".
std::string Rfc5424EnvelopeFormatter::header_tail(const EnvelopeMetadata& metadata) const {
  std::string tail = hostname_tail(metadata);
  tail += sanitize_syslog_header_value(std::string_view(metadata.app_name));
  tail += ' ';
  append_header_value(tail, metadata.proc_id);
  tail += ' ';
  tail += metadata.msg_id ? sanitize_syslog_header_value(std::string_view(*metadata.msg_id))
                          : SYSLOG_NILVALUE;
  tail += ' ';
  tail += SYSLOG_NILVALUE;  // STRUCTURED-DATA
  tail += ' ';
  return tail;
}

// `tail` is copied unchecked, so it must come from header_tail for the same hostname, app name and
// ids; `metadata` supplies only facility, severity and timestamp here.
void Rfc5424EnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                         const EnvelopeMetadata& metadata,
                                         std::string_view tail) const {
  append_header_and_payload(out, payload, metadata, tail);
}

void Rfc5424EnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                         const EnvelopeMetadata& metadata) const {
  format_to(out, payload, metadata, header_tail(metadata));
}

// App name, proc id and msg id have no effect on this envelope.
std::string PartialSyslogEnvelopeFormatter::header_tail(const EnvelopeMetadata& metadata) const {
  return hostname_tail(metadata);
}

void PartialSyslogEnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                               const EnvelopeMetadata& metadata,
                                               std::string_view tail) const {
  append_header_and_payload(out, payload, metadata, tail);
}

void PartialSyslogEnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                               const EnvelopeMetadata& metadata) const {
  format_to(out, payload, metadata, header_tail(metadata));
}

// Cannot throw for a bad facility or severity, since neither is looked at.
void BareEnvelopeFormatter::format_to(std::string& out, std::string_view payload,
                                      const EnvelopeMetadata&, std::string_view) const {
  out += payload;
}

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

std::string BareEnvelopeFormatter::format(std::string_view payload, const EnvelopeMetadata&) const {
  return std::string(payload);
}

}  // namespace qls::siem
