// Payload formatters: turn one raw record into the text that follows the
// syslog envelope (JSON as received, or a CEF message) and its syslog severity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/model/enums.hpp"
#include "siem/format/cef_serializer.hpp"
#include "siem/format/event_timestamp.hpp"
#include "siem/format/syslog_envelope.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"

namespace qls::siem {

struct SerializedPayload {
  std::string text;  // without envelope or line end
  int syslog_severity = DEFAULT_SYSLOG_SEVERITY;
};

// What goes in front of a payload written in place (a syslog header):
// written once, before the payload's text, from its syslog severity and the
// record's event time.
class PayloadPrefix {
 public:
  virtual void write(std::string& out, int syslog_severity,
                     const std::optional<EventTime>& event_time) = 0;

 protected:
  ~PayloadPrefix() = default;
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
  // `event_time` is extract_event_timestamp(record.value), which the sender
  // reads once for the envelope too. Throws as format_record does, possibly
  // leaving part of the text in `out`.
  virtual int append_payload(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                             const utils::json::RecordView& record,
                             const std::optional<EventTime>& event_time) const = 0;
  // The same text without working out the severity where that is extra work,
  // for an envelope that does not show it.
  virtual void append_text(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                           const utils::json::RecordView& record,
                           const std::optional<EventTime>& event_time) const {
    append_payload(out, endpoint_type, record, event_time);
  }
  // Appends prefix.write(...) and then the payload text to `out`; by default
  // the payload goes through `scratch` first. Throws as format_record does,
  // possibly leaving part of the text in `out`.
  virtual void append_prefixed(std::string& out, std::string& scratch,
                               config::QuvelaEndpointTypeConfig endpoint_type,
                               const utils::json::RecordView& record, PayloadPrefix& prefix) const;
  // Whether the payload shows the event time (`event_time` above is read).
  virtual bool reads_event_time() const noexcept = 0;
  // The document of a record held as a Value. Throws
  // exceptions::SiemDeliveryError, as for a record that cannot be formatted,
  // when a string in it is not UTF-8.
  utils::json::Document record_document(const utils::json::Value& record) const;
  // The message of the SiemDeliveryError for a record that cannot be formatted.
  virtual std::string_view refusal_message() const noexcept = 0;
};

// The record itself as compact strict JSON in the API's member order. Throws
// "SIEM log payload must be serializable as strict JSON." for a non-finite
// number (or text not encodable as UTF-8) and "SIEM log severity cannot be
// determined." when the endpoint type has no severity table.
class JsonPayloadFormatter final : public PayloadFormatter {
 public:
  std::string_view payload_description() const noexcept override { return "JSON log payloads"; }
  // A record whose text is already the compact form is copied as it stands.
  int append_payload(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                     const utils::json::RecordView& record,
                     const std::optional<EventTime>& event_time) const override;
  void append_text(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                   const utils::json::RecordView& record,
                   const std::optional<EventTime>& event_time) const override;
  bool reads_event_time() const noexcept override { return false; }
  std::string_view refusal_message() const noexcept override {
    return "SIEM log payload must be serializable as strict JSON.";
  }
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
                     const utils::json::RecordView& record,
                     const std::optional<EventTime>& event_time) const override;
  // The prefix and the CEF text written in place, the record read once for
  // both.
  void append_prefixed(std::string& out, std::string& scratch,
                       config::QuvelaEndpointTypeConfig endpoint_type,
                       const utils::json::RecordView& record, PayloadPrefix& prefix) const override;
  bool reads_event_time() const noexcept override { return true; }
  const CefSerializer& serializer() const noexcept { return serializer_; }
  std::string_view refusal_message() const noexcept override {
    return "SIEM log payload must be mappable to CEF.";
  }

 private:
  // append_payload, with `prefix` (unless null) written before the text.
  int append_cef(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                 const utils::json::RecordView& record, PayloadPrefix* prefix) const;

  CefSerializer serializer_;
};

}  // namespace qls::siem
