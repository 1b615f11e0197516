/*
 * Turns the settings that identify a job's source data into a SHA-256 digest. The settings are
 * gathered into a JSON value, written as canonical text and then hashed. Equal settings must give
 * identical bytes, so a change to the fields, the order or the escaping here changes the
 * fingerprints of existing jobs.
 */
#include "checkpoint/job_fingerprint.hpp"

#include <algorithm>

#include "checkpoint/sha256.hpp"
#include "utils/json_value.hpp"

namespace qls::checkpoint {

namespace json = utils::json;

namespace {

// Only '"', '\\' and U+0000..U+001F are escaped; other text is copied as is.
void append_canonical_string(std::string& out, std::string_view text) {
  json::write_string(out, text, json::StringEscapes::RAW_UTF8);
}

// Compact, keys sorted by code point (byte order of UTF-8 is code point order).
// FingerprintData holds only strings, nulls, objects and arrays.
void append_canonical(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::string:
      append_canonical_string(out, value.as_string());
      return;
    case json::Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      return;
    }
    case json::Value::Kind::object: {
      // Pointers are sorted instead of the members, so the value stays untouched and nothing is
      // copied. An endpoint built as type, filter is written as {"filter":null,"type":"..."}.
      std::vector<const json::Member*> members;
      for (const auto& member : value.as_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const json::Member* member : members) {
        if (!first) out += ',';
        first = false;
        append_canonical_string(out, member->first);
        out += ':';
        append_canonical(out, member->second);
      }
      out += '}';
      return;
    }
    // Nulls end up here, such as an absent filter or start date.
    default:
      json::write_to(out, value);
  }
}

json::Value build_fingerprint_data(const config::SyncJobsConfig& job,
                                   const config::QuvelaConfig& quvela) {
  std::vector<const config::QuvelaEndpointsConfig*> endpoints;
  for (const auto& endpoint : job.quvela_endpoints) endpoints.push_back(&endpoint);
  // Listing endpoints of different types in another order keeps the fingerprint. The sort is
  // stable, so endpoints of the same type stay in configuration order, and swapping two of those
  // with different filters changes it.
  std::stable_sort(endpoints.begin(), endpoints.end(), [](const auto* a, const auto* b) {
    return config::to_text(a->type) < config::to_text(b->type);
  });
  json::Array endpoint_data;
  for (const auto* endpoint : endpoints) {
    // An absent filter is written as null rather than left out, which keeps it distinct from an
    // empty filter string.
    endpoint_data.emplace_back(json::Object{
        {"type", json::Value(config::to_text(endpoint->type))},
        {"filter", endpoint->filter ? json::Value(*endpoint->filter) : json::Value()},
    });
  }
  // The order of members here does not matter, as append_canonical writes endpoints,
  // from_datetime, job_id, source. Of `quvela` only the API server counts, so new credentials keep
  // the fingerprint.
  return json::Object{
      {"job_id", json::Value(job.id)},
      {"source", json::Object{{"api_server", json::Value(quvela.api_server)}}},
      {"from_datetime",
       job.from_datetime ? json::Value(job.from_datetime->to_string()) : json::Value()},
      {"endpoints", json::Value(std::move(endpoint_data))},
  };
}

}  // namespace

std::string build_job_fingerprint_text(const config::SyncJobsConfig& job,
                                       const config::QuvelaConfig& quvela) {
  std::string out;
  append_canonical(out, build_fingerprint_data(job, quvela));
  return out;
}

std::string build_job_fingerprint(const config::SyncJobsConfig& job,
                                  const config::QuvelaConfig& quvela) {
  return sha256_hex(build_job_fingerprint_text(job, quvela));
}

}  // namespace qls::checkpoint
