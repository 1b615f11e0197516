// Mapping of raw log records to CEF events, one mapper per endpoint type:
// which members feed the CEF header and which extensions, in which order.
#pragma once

#include <optional>
#include <string>

#include "config/model/enums.hpp"
#include "siem/format/cef_event.hpp"
#include "siem/format/cef_serializer.hpp"
#include "siem/format/event_timestamp.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"

namespace qls::siem {

// Maps one raw record (a JSON object) of the mapper's endpoint type.
class CefEventMapper {
 public:
  virtual ~CefEventMapper() = default;
  virtual config::QuvelaEndpointTypeConfig endpoint_type() const noexcept = 0;
  // Missing or mistyped members leave their extensions out. Throws
  // exceptions::CefEventMappingError "CEF extension value must be serializable
  // as compact JSON." when a structured value holds a non-finite number.
  virtual CefEvent map_record(const utils::json::View& record) const = 0;
};

class AuditCefEventMapper final : public CefEventMapper {
 public:
  config::QuvelaEndpointTypeConfig endpoint_type() const noexcept override {
    return config::QuvelaEndpointTypeConfig::AUDIT;
  }
  CefEvent map_record(const utils::json::View& record) const override;
};

class ActivityCefEventMapper final : public CefEventMapper {
 public:
  config::QuvelaEndpointTypeConfig endpoint_type() const noexcept override {
    return config::QuvelaEndpointTypeConfig::ACTIVITY;
  }
  CefEvent map_record(const utils::json::View& record) const override;
};

class AuthenticationCefEventMapper final : public CefEventMapper {
 public:
  config::QuvelaEndpointTypeConfig endpoint_type() const noexcept override {
    return config::QuvelaEndpointTypeConfig::AUTHENTICATION;
  }
  CefEvent map_record(const utils::json::View& record) const override;
};

class PhoneCefEventMapper final : public CefEventMapper {
 public:
  config::QuvelaEndpointTypeConfig endpoint_type() const noexcept override {
    return config::QuvelaEndpointTypeConfig::PHONE;
  }
  CefEvent map_record(const utils::json::View& record) const override;
};

// The shared mapper of an endpoint type from the fixed registry, or null.
const CefEventMapper* find_cef_event_mapper(
    config::QuvelaEndpointTypeConfig endpoint_type) noexcept;

// The CEF event of a record. Throws exceptions::CefEventMappingError:
// "Unsupported Quvela endpoint type for CEF mapping: {type}.", "CEF mapping
// requires a raw record object." or the mapper's own error.
CefEvent map_cef_event(config::QuvelaEndpointTypeConfig endpoint_type,
                       const utils::json::View& record);
// The same for a record held as a Value.
CefEvent map_cef_event(config::QuvelaEndpointTypeConfig endpoint_type,
                       const utils::json::Value& record);

// What goes in front of a record's CEF text written in place (a syslog
// header): written once, before the text, from the record's CEF severity and
// event time as the mapping reads them.
class CefRecordPrefix {
 public:
  virtual void write(std::string& out, int cef_severity,
                     const std::optional<EventTime>& event_time) = 0;

 protected:
  ~CefRecordPrefix() = default;
};

// Appends prefix->write(...) (unless `prefix` is null), then
// serializer.serialize(map_cef_event(endpoint_type, record)) to `out` without
// building the event, reading each member of the record once; returns the
// event's severity. Throws as map_cef_event does, leaving partial text in
// `out`.
int append_cef_record(std::string& out, const CefSerializer& serializer,
                      config::QuvelaEndpointTypeConfig endpoint_type,
                      const utils::json::View& record, CefRecordPrefix* prefix = nullptr);

}  // namespace qls::siem
