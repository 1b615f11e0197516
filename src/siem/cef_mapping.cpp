/*
 * Turns one raw JSON record into a CefEvent. map_cef_event picks the mapper for the endpoint type,
 * refuses a record that is not an object, and hands it to the mapper, which reads members by path
 * through the cef_values conversions. Each mapper fills an ExtensionBuilder in a fixed order,
 * which is the order of the extensions in the event, and moves the list out when it builds the
 * event. A value that is absent drops its extension, while the class id and the name fall back to
 * a default text.
 */
#include "siem/cef_mapping.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "siem/cef_value_conversions.hpp"
#include "siem/event_severity.hpp"
#include "siem/event_timestamp.hpp"

namespace qls::siem {
namespace {

namespace cv = cef_values;
using config::QuvelaEndpointTypeConfig;
using utils::json::Value;

class ExtensionBuilder {
 public:
  // The fullest mapping, authentication, can yield 23 entries: four common ones, five plain ones
  // and seven labeled pairs. Reserving 24 avoids a reallocation; raise it when a mapping grows.
  ExtensionBuilder() { extensions_.reserve(24); }

  // T can be a string, a 64-bit integer or a ready CefExtensionValue, as cv::integer returns. An
  // empty optional adds nothing.
  template <typename T>
  void add(const char* key, std::optional<T> value) {
    if (value) extensions_.emplace_back(key, CefExtensionValue(std::move(*value)));
  }

  // Value and label go in together or not at all, so a label never stands without the value it
  // describes.
  void add_labeled(const char* key, const char* label_key, const char* label,
                   std::optional<std::string> value) {
    if (!value) return;
    extensions_.emplace_back(key, CefExtensionValue(std::move(*value)));
    extensions_.emplace_back(label_key, CefExtensionValue(std::string(label)));
  }

  // Moves the list out, so call it once, after the last add.
  CefExtensions take() { return std::move(extensions_); }

 private:
  CefExtensions extensions_;
};

// Gives milliseconds since the epoch. floor rounds towards the past on both sides of the epoch:
// half a millisecond before it becomes -1, where a truncating cast would give 0.
std::optional<std::int64_t> receipt_time(const Value& record) {
  const auto time = extract_event_timestamp(record);
  if (!time) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(*time).time_since_epoch().count();
}

// The caller chooses what becomes "act": audit and activity records pass their event,
// authentication and phone records their status. "cat" is present in every event, since it comes
// from the endpoint type and not from the record.
void add_common_extensions(ExtensionBuilder& b, QuvelaEndpointTypeConfig type, const Value& record,
                           std::optional<std::string> action) {
  b.add("externalId", cv::text(cv::at(record, {"id"})));
  b.add("rt", receipt_time(record));
  b.add("cat", std::optional<std::string>("quvela." + std::string(config::to_text(type))));
  b.add("act", std::move(action));
}

// Takes the optional by value: a caller that passes a named variable without std::move keeps it
// intact and can use it again.
std::string or_default(std::optional<std::string> value, std::string_view fallback) {
  return value ? std::move(*value) : std::string(fallback);
}

}  // namespace

CefEvent AuditCefEventMapper::map_record(const Value& record) const {
  const auto event = cv::text(cv::at(record, {"event"}));
  auto name = cv::text(cv::at(record, {"activity"}));
  // The name falls back to the event, and below to a fixed text. With an event but no activity,
  // class id and name are the same.
  if (!name) name = event;

  ExtensionBuilder b;
  add_common_extensions(b, endpoint_type(), record, event);
  b.add("suser", cv::first_text(record, {{"actor", "email"}, {"actor", "name"}, {"actor", "id"}}));
  b.add("src", cv::location_ip(cv::at(record, {"location"})));
  const auto actor_type = cv::text(cv::at(record, {"actor", "type"}));
  // The id is moved into one extension at most: suid for an administrator, flexString1 for an
  // application. For another or absent actor type it is not added here, and shows up only in suser
  // when the actor has neither email nor name.
  if (auto actor_id = cv::text(cv::at(record, {"actor", "id"}))) {
    if (actor_type == "administrator")
      b.add("suid", std::move(actor_id));
    else if (actor_type == "application")
      b.add_labeled("flexString1", "flexString1Label", "applicationId", std::move(actor_id));
  }
  b.add_labeled("cs2", "cs2Label", "actorType", actor_type);
  b.add_labeled("cs3", "cs3Label", "actorRole", cv::text(cv::at(record, {"actor", "role"})));
  b.add_labeled("cs4", "cs4Label", "affected", cv::text(cv::at(record, {"affected"})));
  // The same member also feeds src. A location that is plain text yields neither extension,
  // because both conversions want an object or an array.
  b.add_labeled("cs5", "cs5Label", "location",
                cv::non_empty_json_structure(cv::at(record, {"location"})));
  // Details and changes share the cs6 slot, and details win. An empty object counts as present
  // here, so details of {} still keep changes out; null or blank details let changes in.
  if (auto details = cv::json_or_text(cv::at(record, {"details"})))
    b.add_labeled("cs6", "cs6Label", "details", std::move(details));
  else
    b.add_labeled("cs6", "cs6Label", "changes", cv::json_or_text(cv::at(record, {"changes"})));

  return CefEvent(or_default(event, "audit"), or_default(std::move(name), "Quvela audit event"),
                  map_record_cef_severity(endpoint_type(), record), b.take());
}

CefEvent ActivityCefEventMapper::map_record(const Value& record) const {
  const auto event = cv::text(cv::at(record, {"event"}));
  const auto activity = cv::text(cv::at(record, {"activity"}));

  ExtensionBuilder b;
  add_common_extensions(b, endpoint_type(), record, event);
  b.add("suser", cv::first_text(record, {{"actor", "email"}, {"actor", "name"}, {"actor", "id"}}));
  // Unlike the audit mapping, the actor id goes to suid whatever the actor type is.
  b.add("suid", cv::text(cv::at(record, {"actor", "id"})));
  b.add("src", cv::location_ip(cv::at(record, {"location"})));
  b.add_labeled("cs2", "cs2Label", "actorType", cv::text(cv::at(record, {"actor", "type"})));
  b.add_labeled("cs3", "cs3Label", "actorRole", cv::text(cv::at(record, {"actor", "role"})));
  b.add_labeled("cs4", "cs4Label", "source", cv::text(cv::at(record, {"source"})));
  b.add_labeled("cs5", "cs5Label", "location",
                cv::non_empty_json_structure(cv::at(record, {"location"})));
  b.add_labeled("cs6", "cs6Label", "changes", cv::json_or_text(cv::at(record, {"changes"})));

  // Class id and name each try the other's source before the fixed text. With only an activity "x"
  // both become "x"; with neither they are "activity" and "Quvela activity event".
  std::string class_id = event ? *event : or_default(activity, "activity");
  std::string name = activity ? *activity : or_default(event, "Quvela activity event");
  return CefEvent(std::move(class_id), std::move(name),
                  map_record_cef_severity(endpoint_type(), record), b.take());
}

CefEvent AuthenticationCefEventMapper::map_record(const Value& record) const {
  const auto status = cv::text(cv::at(record, {"status"}));
  // The fallback serves the class id and name only. Without a status the class id is
  // "authentication.unknown", while "act" is left out because it gets the original optional.
  const std::string s = or_default(status, "unknown");

  ExtensionBuilder b;
  add_common_extensions(b, endpoint_type(), record, status);
  b.add("suser",
        cv::first_text(record, {{"user", "email"}, {"user", "username"}, {"user", "loginUsed"}}));
  b.add("suid", cv::text(cv::at(record, {"user", "id"})));
  b.add("src", cv::location_ip(cv::at(record, {"device", "location"})));
  b.add("request", cv::text(cv::at(record, {"application", "url"})));
  b.add("requestClientApplication", cv::text(cv::at(record, {"device", "userAgent"})));
  b.add_labeled("flexString1", "flexString1Label", "applicationId",
                cv::text(cv::at(record, {"application", "id"})));
  b.add_labeled("cs1", "cs1Label", "method", cv::text(cv::at(record, {"method"})));
  b.add_labeled("cs2", "cs2Label", "step", cv::text(cv::at(record, {"step"})));
  b.add_labeled("cs3", "cs3Label", "applicationName",
                cv::text(cv::at(record, {"application", "name"})));
  b.add_labeled("cs4", "cs4Label", "applicationType",
                cv::text(cv::at(record, {"application", "type"})));
  b.add_labeled("cs5", "cs5Label", "osName", cv::text(cv::at(record, {"device", "osName"})));
  b.add_labeled("cs6", "cs6Label", "browser", cv::text(cv::at(record, {"device", "browser"})));

  return CefEvent("authentication." + s, "Quvela authentication " + s,
                  map_record_cef_severity(endpoint_type(), record), b.take());
}

CefEvent PhoneCefEventMapper::map_record(const Value& record) const {
  const auto context = cv::text(cv::at(record, {"context"}));
  const auto method = cv::text(cv::at(record, {"method"}));
  const auto status = cv::text(cv::at(record, {"status"}));
  const std::string c = or_default(context, "unknown");
  const std::string m = or_default(method, "unknown");
  const std::string s = or_default(status, "unknown");

  ExtensionBuilder b;
  add_common_extensions(b, endpoint_type(), record, status);
  b.add("suser", cv::first_text(record, {{"user", "email"}, {"user", "username"}, {"user", "name"}}));
  b.add("suid", cv::text(cv::at(record, {"user", "id"})));
  b.add_labeled("flexString1", "flexString1Label", "applicationId",
                cv::text(cv::at(record, {"application", "id"})));
  b.add_labeled("cs1", "cs1Label", "context", context);
  b.add_labeled("cs2", "cs2Label", "method", method);
  b.add_labeled("cs3", "cs3Label", "phoneNumber", cv::text(cv::at(record, {"number"})));
  b.add_labeled("cs4", "cs4Label", "applicationName",
                cv::text(cv::at(record, {"application", "name"})));
  b.add_labeled("cs5", "cs5Label", "applicationType",
                cv::text(cv::at(record, {"application", "type"})));
  b.add_labeled("cs6", "cs6Label", "userStatus", cv::text(cv::at(record, {"user", "status"})));
  // The label is added by hand because add_labeled takes only text, and it stays inside the
  // condition so that it never appears alone. Credits of 1.5 are no integer and leave out both.
  if (auto credits = cv::integer(cv::at(record, {"credits"}))) {
    b.add("cn1", std::move(credits));
    b.add("cn1Label", std::optional<std::string>("credits"));
  }

  return CefEvent(fmt::format("phone.{}.{}.{}", c, m, s),
                  fmt::format("Quvela phone {} {} {}", c, m, s),
                  map_record_cef_severity(endpoint_type(), record), b.take());
}

// The mappers are function-local statics, built once on the first call even when threads race. The
// returned pointer stays valid until the program's statics are destroyed, and the caller must not
// delete it.
const CefEventMapper* find_cef_event_mapper(QuvelaEndpointTypeConfig endpoint_type) noexcept {
  static const AuditCefEventMapper audit;
  static const ActivityCefEventMapper activity;
  static const AuthenticationCefEventMapper authentication;
  static const PhoneCefEventMapper phone;
  // With no default case, a compiler that warns about switches can report a new enumerator without
  // a mapper. Such a value reaches the nullptr below, which map_cef_event turns into an exception.
  switch (endpoint_type) {
    case QuvelaEndpointTypeConfig::AUDIT: return &audit;
    case QuvelaEndpointTypeConfig::ACTIVITY: return &activity;
    case QuvelaEndpointTypeConfig::AUTHENTICATION: return &authentication;
    case QuvelaEndpointTypeConfig::PHONE: return &phone;
  }
  return nullptr;
}

CefEvent map_cef_event(QuvelaEndpointTypeConfig endpoint_type, const Value& record) {
  const auto* mapper = find_cef_event_mapper(endpoint_type);
  if (mapper == nullptr)
    throw exceptions::CefEventMappingError(
        fmt::format("Unsupported Quvela endpoint type for CEF mapping: {}.",
                    config::to_text(endpoint_type)));
  // Path lookups find nothing in a non-object, so without this check an array or a string would
  // pass for a record with absent members and get the default class id and name.
  if (!record.is_object())
    throw exceptions::CefEventMappingError("CEF mapping requires a raw record object.");
  return mapper->map_record(record);
}

}  // namespace qls::siem
