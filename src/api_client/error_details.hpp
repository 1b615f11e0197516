// The fields read from the JSON error body of an unsuccessful Admin API
// response: {"result": {"exception": str, "code": int, "errorMessage": str}}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qls::api_client {

struct AdminApiErrorDetails {
  const std::optional<std::string> exception_type;
  // Only a JSON integer within int64 (no fraction, no exponent, not a boolean).
  const std::optional<std::int64_t> code;
  const std::optional<std::string> message;

  bool operator==(const AdminApiErrorDetails&) const = default;
};

// Reads the details from the raw body bytes. Never fails: an empty body, bytes
// that are not UTF-8 JSON (or nest too deeply), a top level that is not an
// object, or a `result` that is missing or not an object give all fields
// absent; a member of the wrong type leaves only its own field absent.
AdminApiErrorDetails parse_admin_api_error_details(std::string_view body) noexcept;

}  // namespace qls::api_client
