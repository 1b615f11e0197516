// One validated response page of a log endpoint.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "utils/json_value.hpp"
#include "utils/value_sequence.hpp"

namespace qls::api_client {

// Immutable; copies share the records.
class LogPage {
 public:
  // An empty page without next cursor; it exists so that pages can travel
  // through channels and futures, which need a default value.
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

  // The same for a response body: as from_response(json::parse(body)), but
  // the records stay as their (fully checked) JSON texts inside the body and
  // are parsed one at a time when visited. Throws utils::json::JsonParseError
  // for a body that is not JSON, then the errors of from_response.
  static LogPage from_body(std::string body);

  // The whole response object as received (for a page read from its body,
  // parsed again from the body on each call).
  utils::json::Value response() const;
  // Cursor of the next page; never empty when present.
  const std::optional<std::string>& next_cursor() const noexcept { return next_cursor_; }
  std::size_t records_count() const noexcept { return records_->size(); }
  // The records in API order, untouched (any JSON value); a copy.
  utils::json::Array records() const { return records_->to_array(); }
  // The records as a shared immutable sequence, handed on without copying.
  const std::shared_ptr<const utils::json::ValueSequence>& shared_records() const noexcept {
    return records_;
  }

 private:
  LogPage(std::shared_ptr<const utils::json::ValueSequence> records,
          std::optional<std::string> next_cursor);

  // Exactly one of the two holds the response, except in the default page.
  std::shared_ptr<const utils::json::Value> response_;
  std::shared_ptr<const std::string> body_;
  std::shared_ptr<const utils::json::ValueSequence> records_;
  std::optional<std::string> next_cursor_;
};

}  // namespace qls::api_client
