// One validated response page of a log endpoint.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "utils/json_value.hpp"

namespace qls::api_client {

// Immutable; copies share the response.
class LogPage {
 public:
  // An empty page without next cursor whose response is {}; it exists so that
  // pages can travel through channels and futures, which need a default value.
  LogPage();

  // Validates a response and takes its records and next cursor. Throws
  // exceptions::QuvelaApiInvalidResponseError, at the first failing rule:
  //   "Quvela Admin API log response must be a JSON object."
  //   "Quvela Admin API log response result is missing."  (missing or null)
  //   "Quvela Admin API log response result must be a JSON object."
  //   "Quvela Admin API log response result.data must be a list."
  //   "Quvela Admin API log response result.meta must be a JSON object."
  //   "Quvela Admin API log response result.meta.next_cursor must be a string."
  // A missing or null `data` is an empty page; a missing or null `meta`, and a
  // missing, null or "" `next_cursor`, mean no next page.
  static LogPage from_response(const utils::json::Value& response);
  static LogPage from_response(utils::json::Value&& response);

  // The whole response object as received.
  const utils::json::Value& response() const noexcept { return *response_; }
  // Cursor of the next page; never empty when present.
  const std::optional<std::string>& next_cursor() const noexcept { return next_cursor_; }
  std::size_t records_count() const noexcept { return records_->size(); }
  // The records in API order, untouched (any JSON value).
  const utils::json::Array& records() const noexcept { return *records_; }
  // The same records as an owner that keeps the response alive, so that they
  // can be handed on without copying them.
  std::shared_ptr<const utils::json::Array> shared_records() const noexcept {
    return std::shared_ptr<const utils::json::Array>(response_, records_);
  }

 private:
  LogPage(std::shared_ptr<const utils::json::Value> response, const utils::json::Array* records,
          std::optional<std::string> next_cursor);

  std::shared_ptr<const utils::json::Value> response_;
  const utils::json::Array* records_;  // inside *response_, or a shared empty array
  std::optional<std::string> next_cursor_;
};

}  // namespace qls::api_client
