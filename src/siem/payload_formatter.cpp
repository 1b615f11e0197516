#include "siem/payload_formatter.hpp"

#include <exception>
#include <stdexcept>

#include "exceptions/exceptions.hpp"
#include "siem/cef_mapping.hpp"
#include "siem/event_severity.hpp"

namespace qls::siem {

using exceptions::SiemDeliveryError;

SerializedPayload JsonPayloadFormatter::format_record(config::QuvelaEndpointTypeConfig endpoint_type,
                                                      const utils::json::Value& record) const {
  SerializedPayload payload;
  try {
    payload.text = utils::json::write(record);
  } catch (const utils::json::JsonWriteError&) {
    throw SiemDeliveryError("SIEM log payload must be serializable as strict JSON.",
                            std::current_exception());
  }
  if (record.is_object()) {
    int cef_severity = 0;
    try {
      cef_severity = map_record_cef_severity(endpoint_type, record);
    } catch (const std::invalid_argument&) {
      throw SiemDeliveryError("SIEM log severity cannot be determined.", std::current_exception());
    }
    payload.syslog_severity = cef_severity_to_syslog_severity(cef_severity, endpoint_type);
  }
  return payload;
}

SerializedPayload CefPayloadFormatter::format_record(config::QuvelaEndpointTypeConfig endpoint_type,
                                                     const utils::json::Value& record) const {
  try {
    const CefEvent event = map_cef_event(endpoint_type, record);
    SerializedPayload payload;
    serializer_.serialize_to(payload.text, event);
    payload.syslog_severity = cef_severity_to_syslog_severity(event.severity(), endpoint_type);
    return payload;
  } catch (const exceptions::CefEventMappingError&) {
    throw SiemDeliveryError("SIEM log payload must be mappable to CEF.", std::current_exception());
  } catch (const std::invalid_argument&) {
    throw SiemDeliveryError("SIEM log payload must be mappable to CEF.", std::current_exception());
  }
}

}  // namespace qls::siem
