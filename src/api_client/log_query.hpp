// The request body that asks a log endpoint for one page of records, and the
// path of each log endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/model/config.hpp"
#include "config/model/enums.hpp"
#include "utils/json_value.hpp"
#include "utils/naive_datetime.hpp"

namespace qls::api_client {

inline constexpr std::int64_t DEFAULT_LOGS_PER_PAGE = 100;
inline constexpr std::string_view LOG_SORT_FIELD = "createdAt";
inline constexpr std::string_view LOG_SORT_ORDER = "asc";
// strftime-style description of how bounds are written ("2025-12-01 00:00:00").
inline constexpr std::string_view DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view LOGS_API_PATH = "/api/admin/logs";

// Optional bounds and search phrase of a query. The date-times are written
// from their own fields, without zone conversion.
struct LogFilters {
  const std::optional<utils::NaiveDateTime> from_datetime;
  const std::optional<utils::NaiveDateTime> to_datetime;
  const std::optional<std::string> search;

  // The `filterBy` object: `from`, `to`, `search` in that order, each only when
  // present (an empty search text counts as present). May be empty.
  utils::json::Value to_filter_by() const;

  bool operator==(const LogFilters&) const = default;
};

// The definition of one page request. Immutable; copies are cheap enough to
// make one per page.
class LogQuery {
 public:
  // Throws std::invalid_argument "Log query per_page must be greater than or
  // equal to 15." / "... less than or equal to 1000." for a page size outside
  // 15..1000 (lower bound checked first).
  explicit LogQuery(config::QuvelaEndpointTypeConfig endpoint_type, const LogFilters& filters = {},
                    std::int64_t per_page = DEFAULT_LOGS_PER_PAGE,
                    std::optional<std::string> cursor = std::nullopt);

  // A query for the endpoint's type whose `search` is the endpoint's filter
  // and whose bounds are the given date-times. Throws as the constructor.
  static LogQuery from_endpoint_config(
      const config::QuvelaEndpointsConfig& endpoint, std::int64_t per_page = DEFAULT_LOGS_PER_PAGE,
      std::optional<utils::NaiveDateTime> from_datetime = std::nullopt,
      std::optional<utils::NaiveDateTime> to_datetime = std::nullopt,
      std::optional<std::string> cursor = std::nullopt);

  config::QuvelaEndpointTypeConfig endpoint_type() const noexcept { return endpoint_type_; }
  LogFilters filters() const { return {from_datetime_, to_datetime_, search_}; }
  std::int64_t per_page() const noexcept { return per_page_; }
  // Absent means the first page; an empty text is a present cursor.
  const std::optional<std::string>& cursor() const noexcept { return cursor_; }

  // "/api/admin/logs/" followed by the endpoint type's text value.
  std::string endpoint_path() const;

  // The body as an ordered object: perPage, sortBy {sortField, sortOrder},
  // filterBy (only when not empty), cursor (only when present).
  utils::json::Value to_body() const;

  // The compact body text that is both sent and signed: no white space, keys
  // in body order, strings escaping only '"', '\\' and U+0000..U+001F (\b \f
  // \n \r \t, else \u00xx), everything else (U+007F, non-ASCII) as UTF-8.
  std::string to_json() const;

  // A copy with the same endpoint type, filters and page size and the given
  // cursor; this query is unchanged.
  LogQuery with_cursor(std::optional<std::string> cursor) const;

  bool operator==(const LogQuery&) const = default;

 private:
  config::QuvelaEndpointTypeConfig endpoint_type_;
  std::optional<utils::NaiveDateTime> from_datetime_;
  std::optional<utils::NaiveDateTime> to_datetime_;
  std::optional<std::string> search_;
  std::int64_t per_page_;
  std::optional<std::string> cursor_;
};

}  // namespace qls::api_client
