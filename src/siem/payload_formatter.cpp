#include "siem/payload_formatter.hpp"

#include <array>
#include <exception>
#include <stdexcept>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/cef_mapping.hpp"
#include "siem/event_severity.hpp"
#include "siem/json_text.hpp"
#include "utils/text.hpp"

namespace qls::siem {

using exceptions::SiemDeliveryError;

namespace {

// Record text is UTF-8 except for lone surrogates, which the JSON reader keeps
// in their generalised three-byte form ED A0..BF xx; finding those suffices.
bool holds_surrogate(std::string_view text) {
  // ED alone proves nothing: ED 95 9C is an ordinary Hangul syllable, while ED A0 80 is the
  // surrogate U+D800. The cast matters where char is signed, since A0 would then compare as -96.
  for (auto pos = text.find('\xED'); pos != std::string_view::npos;
       pos = text.find('\xED', pos + 1))
    if (pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0xA0) return true;
  return false;
}

}  // namespace

SerializedPayload PayloadFormatter::format_record(config::QuvelaEndpointTypeConfig endpoint_type,
                                                  const utils::json::Value& record) const {
  SerializedPayload payload;
  payload.syslog_severity =
      append_payload(payload.text, endpoint_type, record, extract_event_timestamp(record));
  return payload;
}

std::optional<PayloadFormatter::TextPayload> PayloadFormatter::append_payload_from_text(
    std::string&, config::QuvelaEndpointTypeConfig, std::string_view) const {
  return std::nullopt;
}

namespace {

int json_payload_severity(config::QuvelaEndpointTypeConfig endpoint_type,
                          const utils::json::Value& record) {
  if (!record.is_object()) return DEFAULT_SYSLOG_SEVERITY;
  int cef_severity = 0;
  try {
    cef_severity = map_record_cef_severity(endpoint_type, record);
  } catch (const std::invalid_argument&) {
    throw SiemDeliveryError("SIEM log severity cannot be determined.", std::current_exception());
  }
  return cef_severity_to_syslog_severity(cef_severity, endpoint_type);
}

// The members that severity and event time read; nothing else of a record
// reaches the envelope.
constexpr std::array<std::string_view, 3> ENVELOPE_MEMBERS{"createdAt", "event", "status"};

}  // namespace

int JsonPayloadFormatter::append_payload(std::string& out,
                                         config::QuvelaEndpointTypeConfig endpoint_type,
                                         const utils::json::Value& record,
                                         const std::optional<EventTime>&) const {
  try {
    write_json_text(out, record, /*sort_keys=*/false);
  } catch (const utils::json::JsonWriteError&) {
    throw SiemDeliveryError("SIEM log payload must be serializable as strict JSON.",
                            std::current_exception());
  }
  return json_payload_severity(endpoint_type, record);
}

std::optional<PayloadFormatter::TextPayload> JsonPayloadFormatter::append_payload_from_text(
    std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
    std::string_view record_text) const {
  thread_local std::vector<MemberText> picked;
  if (!is_compact_json_text(record_text, ENVELOPE_MEMBERS, picked)) return std::nullopt;
  // The record reduced to the members read below, in their order; severity
  // and event time look at nothing else, so they come out the same.
  utils::json::Value summary;
  if (record_text.front() == '{') {
    utils::json::Object members;
    members.reserve(picked.size());
    try {
      for (const auto& member : picked) {
        const auto value = member.value;
        // A string without escapes (the usual createdAt, event and status)
        // is its bytes between the quotes.
        if (value.size() >= 2 && value.front() == '"' && value.find('\\') == std::string_view::npos)
          members.emplace_back(std::string(member.name),
                               utils::json::Value(value.substr(1, value.size() - 2)));
        else
          members.emplace_back(std::string(member.name), utils::json::parse(value));
      }
    } catch (const utils::json::JsonParseError&) {
      return std::nullopt;
    }
    summary = utils::json::Value(std::move(members));
  }
  TextPayload payload{json_payload_severity(endpoint_type, summary),
                      extract_event_timestamp(summary)};
  out += record_text;
  return payload;
}

int CefPayloadFormatter::append_payload(std::string& out,
                                        config::QuvelaEndpointTypeConfig endpoint_type,
                                        const utils::json::Value& record,
                                        const std::optional<EventTime>& event_time) const {
  try {
    const std::size_t start = out.size();
    const int severity = append_cef_record(out, serializer_, endpoint_type, record, event_time);
    // A lone surrogate that arrived as a \u escape passes through CEF escaping
    // untouched; it cannot be encoded as UTF-8, so the record is refused here.
    if (holds_surrogate(std::string_view(out).substr(start)))
      throw std::invalid_argument("CEF text cannot be encoded as UTF-8.");
    return cef_severity_to_syslog_severity(severity, endpoint_type);
  } catch (const exceptions::CefEventMappingError&) {
    throw SiemDeliveryError("SIEM log payload must be mappable to CEF.", std::current_exception());
  } catch (const std::invalid_argument&) {
    throw SiemDeliveryError("SIEM log payload must be mappable to CEF.", std::current_exception());
  }
}

}  // namespace qls::siem
