// One validated response page of a log endpoint.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/http/http_client.hpp"
#include "utils/json_value.hpp"
#include "utils/value_sequence.hpp"

namespace qls::api_client {

// The longest next_cursor a page may name. A real cursor is a few dozen
// bytes; a longer one would be saved, and could make the checkpoint too large
// to be read again.
inline constexpr std::size_t MAX_NEXT_CURSOR_BYTES = std::size_t{64} << 10;

// What reading a page body may take on top of the body: the index of its
// records and whatever else it holds, one body limit, so that a page read
// takes at most twice the body limit (and counts so in the page budget).
inline constexpr std::size_t MAX_PAGE_INDEX_BYTES = net::http::MAX_RESPONSE_BODY_BYTES;

// The bounds of reading one page body.
struct PageReadLimits {
  // The records asked for (the query's per_page); absent: no bound.
  std::optional<std::size_t> max_records;
  std::size_t max_index_bytes = MAX_PAGE_INDEX_BYTES;
};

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
  //   "Quvela Admin API log response result.meta.next_cursor is longer than the
  //    limit of 64 KiB: bytes=N."
  // A missing or null `data` is an empty page; a missing or null `meta`, and a
  // missing, null or "" `next_cursor`, mean no next page.
  static LogPage from_response(const utils::json::Value& response);
  static LogPage from_response(utils::json::Value&& response);

  // The same for a response body: as from_response(json::parse(body)), but
  // the records stay as their (fully checked) JSON texts inside the body and
  // are parsed one at a time when visited. Throws utils::json::JsonParseError
  // for a body that is not JSON, then the errors of from_response, and
  // QuvelaApiResponseTooLargeError for a page whose reading would take more
  // than the limits' max_index_bytes ("Quvela Admin API log response is too
  // large to read: its index passes the limit of 64 MiB."), and
  // QuvelaApiInvalidResponseError for one with more records than the limits'
  // max_records ("Quvela Admin API log response result.data holds N records,
  // more than the M asked."), neither indexed beyond its bound.
  static LogPage from_body(std::string body, const PageReadLimits& limits = {});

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
