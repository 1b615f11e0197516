// The two records a checkpoint file holds: the cursor of one endpoint type,
// and a job's id, fingerprint and per-endpoint cursors. Both are immutable
// values, validated when built, and convert to and from decoded JSON.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json_value.hpp"

namespace qls::checkpoint {

inline constexpr std::string_view JOB_ID_FIELD = "job_id";
inline constexpr std::string_view JOB_FINGERPRINT_FIELD = "job_fingerprint";
inline constexpr std::string_view ENDPOINTS_FIELD = "endpoints";
inline constexpr std::string_view CURSOR_FIELD = "cursor";

// The saved position of one endpoint type: the `next_cursor` of its last
// delivered page.
class EndpointCheckpoint {
 public:
  // Throws std::invalid_argument for an empty or all-white-space cursor.
  explicit EndpointCheckpoint(std::string cursor);

  const std::string& cursor() const noexcept { return cursor_; }

  // {"cursor": <cursor>}.
  utils::json::Value to_json_data() const;

  // Strict: an object holding only a string "cursor" that is not blank.
  // Throws std::invalid_argument with the reader's message.
  static EndpointCheckpoint from_json_data(const utils::json::Value& data);

  bool operator==(const EndpointCheckpoint&) const = default;

 private:
  std::string cursor_;
};

// Endpoint type text value ("audit", ...) to its checkpoint, in insertion order.
using EndpointCheckpoints = std::vector<std::pair<std::string, EndpointCheckpoint>>;

// Everything a job's checkpoint file records.
class JobCheckpoint {
 public:
  // Throws std::invalid_argument for a blank job id or fingerprint, an
  // endpoint key that is not an endpoint type value, or a repeated key.
  JobCheckpoint(std::string job_id, std::string job_fingerprint,
                EndpointCheckpoints endpoints = {});

  const std::string& job_id() const noexcept { return job_id_; }
  const std::string& job_fingerprint() const noexcept { return job_fingerprint_; }
  const EndpointCheckpoints& endpoints() const noexcept { return endpoints_; }

  // The entry stored under an endpoint type text value, or null.
  const EndpointCheckpoint* find_endpoint(std::string_view endpoint_key) const noexcept;

  // A copy whose entry for `endpoint_key` holds `cursor`: an existing key keeps
  // its place, a new key goes last. Throws as the constructors do.
  JobCheckpoint with_endpoint_cursor(std::string_view endpoint_key, std::string cursor) const;

  // {"job_id", "job_fingerprint", "endpoints": {type: {"cursor"}...}} in this order.
  utils::json::Value to_json_data() const;

  // Checks a decoded file in the documented order and throws
  // std::invalid_argument with the first failure's message. Unknown root
  // keys are ignored; strings are kept exactly as read.
  static JobCheckpoint from_json_data(const utils::json::Value& data);

  bool operator==(const JobCheckpoint&) const = default;

 private:
  std::string job_id_;
  std::string job_fingerprint_;
  EndpointCheckpoints endpoints_;
};

}  // namespace qls::checkpoint
