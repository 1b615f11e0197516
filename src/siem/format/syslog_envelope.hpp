// Syslog envelopes put in front of each SIEM payload: the full RFC 5424
// header, a partial header (PRI, VERSION, TIMESTAMP, HOSTNAME) or nothing;
// plus the syslog arithmetic (severity from CEF severity, PRI, TIMESTAMP text,
// header-field sanitising). The line feed that ends a message is not added here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/model/enums.hpp"
#include "siem/format/event_timestamp.hpp"

namespace qls::siem {

inline constexpr std::string_view SYSLOG_VERSION = "1";
inline constexpr int DEFAULT_SYSLOG_FACILITY = 16;  // local use 0
inline constexpr int DEFAULT_SYSLOG_SEVERITY = 6;   // Informational
inline constexpr std::string_view DEFAULT_SYSLOG_APP_NAME = "quvela-log-sync";
inline constexpr std::string_view SYSLOG_NILVALUE = "-";

// A header field value: text or an integer (written in decimal).
using SyslogHeaderValue = std::variant<std::string, std::int64_t>;

// What the envelope formatters read. Not validated when built; the formatters
// validate and sanitise the fields they use.
struct EnvelopeMetadata {
  std::optional<EventTime> timestamp;  // absent gives the nil value
  std::string hostname;
  int syslog_severity = DEFAULT_SYSLOG_SEVERITY;
  int facility = DEFAULT_SYSLOG_FACILITY;
  std::string app_name = std::string(DEFAULT_SYSLOG_APP_NAME);
  std::optional<SyslogHeaderValue> proc_id;
  std::optional<std::string> msg_id;
};

// Wraps one payload (text without line end) in an envelope.
class EnvelopeFormatter {
 public:
  virtual ~EnvelopeFormatter() = default;
  // The text of one SIEM message: the envelope, then the payload unchanged.
  // Throws std::invalid_argument when the metadata's facility or severity is
  // out of range.
  virtual std::string format(std::string_view payload, const EnvelopeMetadata& metadata) const = 0;
  // Appends the same text to `out` (the sender builds lines in place).
  virtual void format_to(std::string& out, std::string_view payload,
                         const EnvelopeMetadata& metadata) const = 0;
  // The part of the header after TIMESTAMP (" HOSTNAME ... "), which the
  // fields shared by the records of a batch decide (hostname, app name, proc
  // id, msg id); empty for an envelope without one.
  virtual std::string header_tail(const EnvelopeMetadata& metadata) const = 0;
  // format_to with header_tail(metadata) worked out before, once per batch.
  virtual void format_to(std::string& out, std::string_view payload,
                         const EnvelopeMetadata& metadata, std::string_view tail) const = 0;
  // False when the text is the payload alone, whatever the metadata says.
  virtual bool reads_metadata() const noexcept { return true; }
  // True when the text is a header that the payload does not change followed
  // by the payload unchanged, so that the payload can be written in place
  // after append_header.
  virtual bool header_then_payload() const noexcept { return false; }
  // That header: format_to(out, "", metadata, tail). Throws as format_to does.
  virtual void append_header(std::string& out, const EnvelopeMetadata& metadata,
                             std::string_view tail) const {
    format_to(out, {}, metadata, tail);
  }
};

// "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID - payload".
class Rfc5424EnvelopeFormatter final : public EnvelopeFormatter {
 public:
  std::string format(std::string_view payload, const EnvelopeMetadata& metadata) const override;
  void format_to(std::string& out, std::string_view payload,
                 const EnvelopeMetadata& metadata) const override;
  std::string header_tail(const EnvelopeMetadata& metadata) const override;
  void format_to(std::string& out, std::string_view payload, const EnvelopeMetadata& metadata,
                 std::string_view tail) const override;
  bool header_then_payload() const noexcept override { return true; }
};

// "<PRI>1 TIMESTAMP HOSTNAME payload".
class PartialSyslogEnvelopeFormatter final : public EnvelopeFormatter {
 public:
  std::string format(std::string_view payload, const EnvelopeMetadata& metadata) const override;
  void format_to(std::string& out, std::string_view payload,
                 const EnvelopeMetadata& metadata) const override;
  std::string header_tail(const EnvelopeMetadata& metadata) const override;
  void format_to(std::string& out, std::string_view payload, const EnvelopeMetadata& metadata,
                 std::string_view tail) const override;
  bool header_then_payload() const noexcept override { return true; }
};

// The payload alone; the metadata is not read.
class BareEnvelopeFormatter final : public EnvelopeFormatter {
 public:
  std::string format(std::string_view payload, const EnvelopeMetadata& metadata) const override;
  void format_to(std::string& out, std::string_view payload,
                 const EnvelopeMetadata& metadata) const override;
  std::string header_tail(const EnvelopeMetadata&) const override { return {}; }
  void format_to(std::string& out, std::string_view payload, const EnvelopeMetadata& metadata,
                 std::string_view tail) const override;
  bool reads_metadata() const noexcept override { return false; }
  bool header_then_payload() const noexcept override { return true; }
};

// Syslog severity of a payload: 5 for every activity record, else 6 for CEF
// severity 0-3, 4 for 4-6, 3 for 7-8, 2 for 9-10. Throws std::invalid_argument
// "cef severity must be between 0 and 10." first, for any endpoint type.
int cef_severity_to_syslog_severity(std::int64_t cef_severity,
                                    config::QuvelaEndpointTypeConfig endpoint_type);

// facility * 8 + severity. Throws std::invalid_argument "syslog facility must
// be between 0 and 23." or "syslog severity must be between 0 and 7.".
int calculate_syslog_pri(std::int64_t facility, std::int64_t severity);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, the sub-millisecond digits dropped; "-"
// when absent.
std::string format_syslog_timestamp(const std::optional<EventTime>& timestamp);
void append_syslog_timestamp(std::string& out, const std::optional<EventTime>& timestamp);

// The text of one header field: "-" when absent, empty or holding any
// character outside U+0021..U+007E; otherwise the text unchanged (no length
// limit).
std::string sanitize_syslog_header_value(const std::optional<SyslogHeaderValue>& value);
std::string_view sanitize_syslog_header_value(std::string_view value) noexcept;

}  // namespace qls::siem
