#include "api_client/log_page.hpp"

#include "exceptions/exceptions.hpp"

namespace qls::api_client {

namespace {

namespace json = utils::json;
using exceptions::QuvelaApiInvalidResponseError;

// Absent, or present with a null value: both mean "not given".
bool is_given(const json::Value* value) noexcept { return value != nullptr && !value->is_null(); }

const json::Array NO_RECORDS;

}  // namespace

LogPage::LogPage(std::shared_ptr<const json::Value> response, const json::Array* records,
                 std::optional<std::string> next_cursor)
    : response_(std::move(response)), records_(records), next_cursor_(std::move(next_cursor)) {}

LogPage::LogPage()
    : response_(std::make_shared<const json::Value>(json::Object{})), records_(&NO_RECORDS) {}

LogPage LogPage::from_response(const json::Value& response) {
  return from_response(json::Value(response));
}

LogPage LogPage::from_response(json::Value&& response) {
  if (!response.is_object())
    throw QuvelaApiInvalidResponseError("Quvela Admin API log response must be a JSON object.");
  const json::Value* result = response.find("result");
  if (!is_given(result))
    throw QuvelaApiInvalidResponseError("Quvela Admin API log response result is missing.");
  if (!result->is_object())
    throw QuvelaApiInvalidResponseError(
        "Quvela Admin API log response result must be a JSON object.");
  const json::Value* data = result->find("data");
  if (is_given(data) && !data->is_array())
    throw QuvelaApiInvalidResponseError(
        "Quvela Admin API log response result.data must be a list.");
  const json::Value* meta = result->find("meta");
  if (is_given(meta) && !meta->is_object())
    throw QuvelaApiInvalidResponseError(
        "Quvela Admin API log response result.meta must be a JSON object.");
  const json::Value* cursor = is_given(meta) ? meta->find("next_cursor") : nullptr;
  std::optional<std::string> next_cursor;
  if (is_given(cursor)) {
    if (!cursor->is_string())
      throw QuvelaApiInvalidResponseError(
          "Quvela Admin API log response result.meta.next_cursor must be a string.");
    if (!cursor->as_string().empty()) next_cursor = cursor->as_string();
  }

  // The records stay inside the shared response, so copies of the page share
  // one array; the pointer is taken once the value has reached its final place.
  auto shared = std::make_shared<const json::Value>(std::move(response));
  const json::Value* shared_data = shared->find("result")->find("data");
  const json::Array* records = is_given(shared_data) ? &shared_data->as_array() : &NO_RECORDS;
  return LogPage(std::move(shared), records, std::move(next_cursor));
}

}  // namespace qls::api_client
