/*
 * Validates checkpoint records and maps them to and from decoded JSON. Reading goes from the root
 * inward: identity fields, then the endpoints object, then each entry, and the first failed check
 * throws. The constructors repeat the value checks, so a record built directly or by replacing a
 * cursor obeys the same rules as one read from a file. Changes produce a new record and leave the
 * old one as it was.
 */
#include "checkpoint/checkpoint_model.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/model/enums.hpp"
#include "utils/text.hpp"

namespace qls::checkpoint {

namespace json = utils::json;

namespace {

// Built once, on first use, from the enum's own list, so the error messages follow when an
// endpoint type is added.
const std::string& endpoint_keys_text() {
  static const std::string text = [] {
    std::string out;
    for (auto type : config::ALL_ENDPOINT_TYPES) {
      if (!out.empty()) out += ", ";
      out += config::to_text(type);
    }
    return out;
  }();
  return text;
}

bool is_endpoint_key(std::string_view key) {
  return config::from_text<config::QuvelaEndpointTypeConfig>(key).has_value();
}

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

void check_cursor_text(std::string_view cursor) {
  if (cursor.empty()) fail("Checkpoint field 'cursor' must be a non-empty string.");
  if (utils::is_blank(cursor)) fail("Checkpoint field 'cursor' must be a non-blank string.");
}

void check_identity_field(std::string_view field, std::string_view value) {
  if (utils::is_blank(value))
    fail("Checkpoint field '" + std::string(field) + "' must be a non-blank string.");
}

// The returned reference points into `root`, so it is valid only while that value lives;
// from_json_data copies it into its own string.
const std::string& required_string(const json::Value& root, std::string_view field) {
  const json::Value* value = root.find(field);
  if (value == nullptr || !value->is_string())
    fail("Checkpoint field '" + std::string(field) + "' must be a string.");
  check_identity_field(field, value->as_string());
  return value->as_string();
}

void check_endpoints(const EndpointCheckpoints& endpoints) {
  for (auto it = endpoints.begin(); it != endpoints.end(); ++it) {
    if (!is_endpoint_key(it->first))
      fail("Checkpoint endpoint key must be one of: " + endpoint_keys_text() + ".");
    // Compares each key only with the entries before it, so for keys a, b, a the third reports the
    // repeat. Keys are limited to known endpoint types, so a repeat must turn up before the list
    // grows long and the nested scan stays short.
    auto same_key = [&](const auto& entry) { return entry.first == it->first; };
    if (std::any_of(endpoints.begin(), it, same_key))
      fail("Checkpoint endpoint key must not repeat: " + it->first + ".");
  }
}

}  // namespace

EndpointCheckpoint::EndpointCheckpoint(std::string cursor) : cursor_(std::move(cursor)) {
  // Checks the member, since the parameter has already been moved from.
  check_cursor_text(cursor_);
}

json::Value EndpointCheckpoint::to_json_data() const {
  return json::Object{{std::string(CURSOR_FIELD), json::Value(cursor_)}};
}

EndpointCheckpoint EndpointCheckpoint::from_json_data(const json::Value& data) {
  if (!data.is_object()) fail("Checkpoint endpoint must be a JSON object.");
  // Extra fields are rejected before the cursor is looked at, so {"cursor": 5, "x": 1} fails for
  // "x" and not for the number.
  for (const auto& [key, value] : data.as_object()) {
    if (key != CURSOR_FIELD)
      fail("Checkpoint endpoint must contain only supported fields: cursor.");
  }
  const json::Value* cursor = data.find(CURSOR_FIELD);
  if (cursor == nullptr || !cursor->is_string())
    fail("Checkpoint field 'cursor' must be a string.");
  return EndpointCheckpoint(cursor->as_string());
}

JobCheckpoint::JobCheckpoint(std::string job_id, std::string job_fingerprint,
                             EndpointCheckpoints endpoints)
    : job_id_(std::move(job_id)),
      job_fingerprint_(std::move(job_fingerprint)),
      endpoints_(std::move(endpoints)) {
  check_identity_field(JOB_ID_FIELD, job_id_);
  check_identity_field(JOB_FINGERPRINT_FIELD, job_fingerprint_);
  check_endpoints(endpoints_);
}

// The returned pointer refers to an element of endpoints_ and must not be used after this
// checkpoint is destroyed or assigned to.
const EndpointCheckpoint* JobCheckpoint::find_endpoint(
    std::string_view endpoint_key) const noexcept {
  for (const auto& [key, endpoint] : endpoints_)
    if (key == endpoint_key) return &endpoint;
  return nullptr;
}

JobCheckpoint JobCheckpoint::with_endpoint_cursor(std::string_view endpoint_key,
                                                  std::string cursor) const {
  EndpointCheckpoints endpoints = endpoints_;
  // Building the entry first rejects a bad cursor before the key is searched for.
  EndpointCheckpoint entry(std::move(cursor));
  auto it = std::find_if(endpoints.begin(), endpoints.end(),
                         [&](const auto& e) { return e.first == endpoint_key; });
  if (it != endpoints.end())
    it->second = std::move(entry);
  else
    endpoints.emplace_back(std::string(endpoint_key), std::move(entry));
  // The key is checked only here, by the constructor, which rejects an unknown endpoint type.
  return JobCheckpoint(job_id_, job_fingerprint_, std::move(endpoints));
}

// Objects are filled in sequence, so endpoints come out in their stored order.
json::Value JobCheckpoint::to_json_data() const {
  json::Object endpoints;
  endpoints.reserve(endpoints_.size());
  for (const auto& [key, endpoint] : endpoints_)
    endpoints.emplace_back(key, endpoint.to_json_data());
  return json::Object{{std::string(JOB_ID_FIELD), json::Value(job_id_)},
                      {std::string(JOB_FINGERPRINT_FIELD), json::Value(job_fingerprint_)},
                      {std::string(ENDPOINTS_FIELD), json::Value(std::move(endpoints))}};
}

JobCheckpoint JobCheckpoint::from_json_data(const json::Value& data) {
  if (!data.is_object()) fail("Checkpoint root must be a JSON object.");
  // The job id is checked before the fingerprint and both before the endpoints, which fixes the
  // message a file with several faults produces.
  std::string job_id = required_string(data, JOB_ID_FIELD);
  std::string job_fingerprint = required_string(data, JOB_FINGERPRINT_FIELD);
  const json::Value* endpoints_data = data.find(ENDPOINTS_FIELD);
  if (endpoints_data == nullptr || !endpoints_data->is_object())
    fail("'endpoints' must be a JSON object.");

  // The JSON reader has already merged repeated names, so keys are unique here.
  EndpointCheckpoints endpoints;
  for (const auto& [key, value] : endpoints_data->as_object()) {
    // Tested before the entry is decoded, so an unknown key is reported even when its value is
    // malformed too. The constructor checks keys again, but only after the whole loop.
    if (!is_endpoint_key(key))
      fail("Checkpoint endpoint key must be one of: " + endpoint_keys_text() + ".");
    endpoints.emplace_back(key, EndpointCheckpoint::from_json_data(value));
  }
  return JobCheckpoint(std::move(job_id), std::move(job_fingerprint), std::move(endpoints));
}

}  // namespace qls::checkpoint
