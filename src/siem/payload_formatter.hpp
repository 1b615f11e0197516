// Payload formatters: turn one raw record into the text that follows the
// syslog envelope (JSON as received, or a CEF message) and its syslog severity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/model/enums.hpp"
#include "siem/cef_serializer.hpp"
#include "siem/event_timestamp.hpp"
#include "siem/syslog_envelope.hpp"
#include "utils/json_value.hpp"

namespace qls::siem {

struct SerializedPayload {
  std::string text;  // without envelope or line end
  int syslog_severity = DEFAULT_SYSLOG_SEVERITY;
};

class PayloadFormatter {
 public:
  virtual ~PayloadFormatter() = default;
  // Names the payloads in delivery error messages ("JSON log payloads").
  virtual std::string_view payload_description() const noexcept = 0;
  // Throws exceptions::SiemDeliveryError (cause attached) when the record
  // cannot be formatted.
  SerializedPayload format_record(config::QuvelaEndpointTypeConfig endpoint_type,
                                  const utils::json::Value& record) const;
  // Appends the payload text to `out` and returns its syslog severity;
  // `event_time` is extract_event_timestamp(record), which the sender reads
  // once for the envelope too. Throws as format_record does, possibly leaving
  // part of the text in `out`.
  virtual int append_payload(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                             const utils::json::Value& record,
                             const std::optional<EventTime>& event_time) const = 0;

  // What a payload written from a record's text tells the envelope.
  struct TextPayload {
    int syslog_severity = DEFAULT_SYSLOG_SEVERITY;
    std::optional<EventTime> event_time;  // extract_event_timestamp(record)
  };
  // For a record given as the JSON text the reader checked: when the payload
  // can be written without reading the whole record, appends it to `out` (the
  // same bytes append_payload gives for the parsed record) and returns what
  // the envelope needs. Absent, with `out` unchanged, when the record must be
  // parsed and given to append_payload. Throws as append_payload does.
  virtual std::optional<TextPayload> append_payload_from_text(
      std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
      std::string_view record_text) const;
};

// The record itself as compact strict JSON in the API's member order. Throws
// "SIEM log payload must be serializable as strict JSON." for a non-finite
// number (or text not encodable as UTF-8) and "SIEM log severity cannot be
// determined." when the endpoint type has no severity table.
class JsonPayloadFormatter final : public PayloadFormatter {
 public:
  std::string_view payload_description() const noexcept override { return "JSON log payloads"; }
  int append_payload(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                     const utils::json::Value& record,
                     const std::optional<EventTime>& event_time) const override;
  // A record whose text is already the compact form is copied as it stands;
  // only the members that decide its severity and event time are read.
  std::optional<TextPayload> append_payload_from_text(
      std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
      std::string_view record_text) const override;
};

// The record mapped to a CEF event and serialized. Throws "SIEM log payload
// must be mappable to CEF." for any mapping or validation failure, or for
// text that cannot be encoded as UTF-8 (a lone surrogate).
class CefPayloadFormatter final : public PayloadFormatter {
 public:
  explicit CefPayloadFormatter(CefSerializer serializer = CefSerializer())
      : serializer_(std::move(serializer)) {}
  std::string_view payload_description() const noexcept override { return "CEF log payloads"; }
  int append_payload(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                     const utils::json::Value& record,
                     const std::optional<EventTime>& event_time) const override;
  const CefSerializer& serializer() const noexcept { return serializer_; }

 private:
  CefSerializer serializer_;
};

}  // namespace qls::siem
