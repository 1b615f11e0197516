/*
 * Turns a log query into the path and the JSON text of one page request. from_endpoint_config ends
 * in the constructor, which checks the page size, and to_json writes the object that to_body
 * assembles with the filters nested inside it. Paging goes through with_cursor, which copies a
 * query and replaces only the cursor.
 */
#include "api_client/log_query.hpp"

#include <stdexcept>

namespace qls::api_client {

namespace json = utils::json;

utils::json::Value LogFilters::to_filter_by() const {
  json::Object filter_by;
  // The order of these appends is the order of the keys in the written text, so moving one changes
  // the bytes that are signed.
  if (from_datetime) filter_by.emplace_back("from", from_datetime->to_string());
  if (to_datetime) filter_by.emplace_back("to", to_datetime->to_string());
  if (search) filter_by.emplace_back("search", *search);
  return filter_by;
}

LogQuery::LogQuery(config::QuvelaEndpointTypeConfig endpoint_type, const LogFilters& filters,
                   std::int64_t per_page, std::optional<std::string> cursor)
    : endpoint_type_(endpoint_type),
      from_datetime_(filters.from_datetime),
      to_datetime_(filters.to_datetime),
      search_(filters.search),
      per_page_(per_page),
      cursor_(std::move(cursor)) {
  if (per_page < config::MIN_SYNC_JOB_PER_PAGE)
    throw std::invalid_argument("Log query per_page must be greater than or equal to 15.");
  if (per_page > config::MAX_SYNC_JOB_PER_PAGE)
    throw std::invalid_argument("Log query per_page must be less than or equal to 1000.");
}

LogQuery LogQuery::from_endpoint_config(const config::QuvelaEndpointsConfig& endpoint,
                                        std::int64_t per_page,
                                        std::optional<utils::NaiveDateTime> from_datetime,
                                        std::optional<utils::NaiveDateTime> to_datetime,
                                        std::optional<std::string> cursor) {
  return LogQuery(endpoint.type, LogFilters{from_datetime, to_datetime, endpoint.filter}, per_page,
                  std::move(cursor));
}

std::string LogQuery::endpoint_path() const {
  std::string path(LOGS_API_PATH);
  path += '/';
  path += config::to_text(endpoint_type_);
  return path;
}

utils::json::Value LogQuery::to_body() const {
  json::Object body;
  body.emplace_back("perPage", json::Value(per_page_));
  body.emplace_back("sortBy",
                    json::Object{{"sortField", LOG_SORT_FIELD}, {"sortOrder", LOG_SORT_ORDER}});
  json::Value filter_by = filters().to_filter_by();
  // Without bounds and search the key is left out instead of being sent as an empty object.
  if (!filter_by.as_object().empty()) body.emplace_back("filterBy", std::move(filter_by));
  if (cursor_) body.emplace_back("cursor", *cursor_);
  return body;
}

std::string LogQuery::to_json() const { return json::write(to_body()); }

LogQuery LogQuery::with_cursor(std::optional<std::string> cursor) const {
  // Copying a finished query does not run the constructor's checks again; per_page_ has already
  // passed them.
  LogQuery copy = *this;
  copy.cursor_ = std::move(cursor);
  return copy;
}

}  // namespace qls::api_client
