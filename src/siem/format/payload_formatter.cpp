/*
 * Builds the payload text of a log record, as compact JSON or as CEF, and returns the syslog
 * severity that goes with it. append_payload writes the bare text, while append_prefixed also puts
 * a caller's prefix before it. That prefix needs the severity, so the base class builds the
 * payload aside first, whereas the CEF formatter passes a callback down and writes straight to the
 * output. Refused records surface as SiemDeliveryError with the cause nested. Text is appended and
 * not rolled back here, so after a throw the output may hold part of a record.
 */
#include "siem/format/payload_formatter.hpp"

#include <array>
#include <exception>
#include <stdexcept>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/format/cef_mapping.hpp"
#include "siem/format/event_severity.hpp"
#include "siem/format/json_text.hpp"
#include "utils/text.hpp"

namespace qls::siem {

using exceptions::SiemDeliveryError;

namespace {

// Record text is UTF-8 except for lone surrogates, which the JSON reader keeps
// in their generalised three-byte form ED A0..BF xx; finding those suffices.
bool holds_surrogate(std::string_view text) {
  // ED is never a continuation byte, so each hit starts a character. A second byte up to 9F is
  // ordinary text (ED 9F BF is U+D7FF); from A0 on it is a surrogate (ED A0 80 is U+D800).
  for (auto pos = text.find('\xED'); pos != std::string_view::npos;
       pos = text.find('\xED', pos + 1))
    if (pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0xA0) return true;
  return false;
}

}  // namespace

SerializedPayload PayloadFormatter::format_record(config::QuvelaEndpointTypeConfig endpoint_type,
                                                  const utils::json::Value& record) const {
  SerializedPayload payload;
  // `view` reads from this document, so it must stay in scope until append_payload has returned.
  const auto document = record_document(record);
  const utils::json::RecordView view{document.root(), {}};
  payload.syslog_severity =
      append_payload(payload.text, endpoint_type, view, extract_event_timestamp(view.value));
  return payload;
}

namespace {

int json_payload_severity(config::QuvelaEndpointTypeConfig endpoint_type,
                          const utils::json::View& record) {
  // Only an object has a member to derive a severity from; arrays and plain values take the
  // default.
  if (!record.is_object()) return DEFAULT_SYSLOG_SEVERITY;
  int cef_severity = 0;
  try {
    cef_severity = map_record_cef_severity(endpoint_type, record);
  } catch (const std::invalid_argument&) {
    throw SiemDeliveryError("SIEM log severity cannot be determined.", std::current_exception());
  }
  return cef_severity_to_syslog_severity(cef_severity, endpoint_type);
}

}  // namespace

void JsonPayloadFormatter::append_text(std::string& out, config::QuvelaEndpointTypeConfig,
                                       const utils::json::RecordView& record,
                                       const std::optional<EventTime>&) const {
  // No JSON value has an empty text, so an empty `compact_text` can stand for "not available".
  // Otherwise the bytes are copied as they are, without writing the record again.
  if (!record.compact_text.empty()) {
    out += record.compact_text;
    return;
  }
  try {
    write_json_text(out, record.value, /*sort_keys=*/false);
  } catch (const utils::json::JsonWriteError&) {
    throw SiemDeliveryError(std::string(refusal_message()), std::current_exception());
  }
}

int JsonPayloadFormatter::append_payload(std::string& out,
                                         config::QuvelaEndpointTypeConfig endpoint_type,
                                         const utils::json::RecordView& record,
                                         const std::optional<EventTime>& event_time) const {
  // The text goes out before the severity is worked out, so a failure there leaves the complete
  // text in `out`.
  append_text(out, endpoint_type, record, event_time);
  return json_payload_severity(endpoint_type, record.value);
}

void PayloadFormatter::append_prefixed(std::string& out, std::string& scratch,
                                       config::QuvelaEndpointTypeConfig endpoint_type,
                                       const utils::json::RecordView& record,
                                       PayloadPrefix& prefix) const {
  const auto event_time = extract_event_timestamp(record.value);
  // The caller's string is cleared and not replaced, which lets its capacity serve one record
  // after another.
  scratch.clear();
  // Must come before the prefix is written: it yields the severity, and if it throws, `out` is
  // still untouched.
  const int severity = append_payload(scratch, endpoint_type, record, event_time);
  prefix.write(out, severity, event_time);
  out += scratch;
}

namespace {

// The CEF text's prefix: the payload's prefix, given the syslog severity;
// notes where the CEF text begins.
class CefPrefix final : public CefRecordPrefix {
 public:
  // `prefix` may be null and is not owned; it must outlive this object. `start` is the position
  // reported if write is never called.
  CefPrefix(PayloadPrefix* prefix, config::QuvelaEndpointTypeConfig endpoint_type,
            std::size_t start) noexcept
      : prefix_(prefix), endpoint_type_(endpoint_type), start_(start) {}
  void write(std::string& out, int cef_severity,
             const std::optional<EventTime>& event_time) override {
    // Without a payload prefix nothing is written, but the start is still noted below.
    if (prefix_)
      prefix_->write(out, cef_severity_to_syslog_severity(cef_severity, endpoint_type_),
                     event_time);
    start_ = out.size();
  }
  std::size_t start() const noexcept { return start_; }

 private:
  PayloadPrefix* const prefix_;
  const config::QuvelaEndpointTypeConfig endpoint_type_;
  std::size_t start_;
};

}  // namespace

// Shared by both CEF entry points; a null `prefix` gives the bare CEF text. The severity returned
// is already converted to the syslog scale.
int CefPayloadFormatter::append_cef(std::string& out,
                                    config::QuvelaEndpointTypeConfig endpoint_type,
                                    const utils::json::RecordView& record,
                                    PayloadPrefix* prefix) const {
  try {
    CefPrefix cef_prefix(prefix, endpoint_type, out.size());
    const int severity =
        append_cef_record(out, serializer_, endpoint_type, record.value, &cef_prefix);
    // A lone surrogate that arrived as a \u escape passes through CEF escaping
    // untouched; it cannot be encoded as UTF-8, so the record is refused here.
    // A record without escapes has none to look for.
    if (!record.escape_free && holds_surrogate(std::string_view(out).substr(cef_prefix.start())))
      throw std::invalid_argument("CEF text cannot be encoded as UTF-8.");
    return cef_severity_to_syslog_severity(severity, endpoint_type);
  } catch (const exceptions::CefEventMappingError&) {
    throw SiemDeliveryError(std::string(refusal_message()), std::current_exception());
  } catch (const std::invalid_argument&) {
    throw SiemDeliveryError(std::string(refusal_message()), std::current_exception());
  }
}

int CefPayloadFormatter::append_payload(std::string& out,
                                        config::QuvelaEndpointTypeConfig endpoint_type,
                                        const utils::json::RecordView& record,
                                        const std::optional<EventTime>&) const {
  return append_cef(out, endpoint_type, record, nullptr);
}

// Needs no scratch text, because the prefix is written through CefPrefix once the CEF severity is
// known. Unlike in the base version, a refused record can therefore leave its prefix in `out`.
void CefPayloadFormatter::append_prefixed(std::string& out, std::string&,
                                          config::QuvelaEndpointTypeConfig endpoint_type,
                                          const utils::json::RecordView& record,
                                          PayloadPrefix& prefix) const {
  append_cef(out, endpoint_type, record, &prefix);
}

// Turns a value that cannot be written as JSON into the same delivery error as a refusal during
// formatting, so callers of format_record handle one type for both.
utils::json::Document PayloadFormatter::record_document(const utils::json::Value& record) const {
  try {
    return utils::json::Document::of(record);
  } catch (const utils::json::JsonWriteError&) {
    throw SiemDeliveryError(std::string(refusal_message()), std::current_exception());
  }
}

}  // namespace qls::siem
