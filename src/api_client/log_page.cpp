#include "api_client/log_page.hpp"

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"

namespace qls::api_client {

namespace {

namespace json = utils::json;
using exceptions::QuvelaApiInvalidResponseError;

// Absent, or present with a null value: both mean "not given".
bool is_given(const json::Value* value) noexcept { return value != nullptr && !value->is_null(); }

json::Value* find_member(json::Value& object, std::string_view name) {
  for (auto& [key, value] : object.as_object())
    if (key == name) return &value;
  return nullptr;
}

constexpr std::size_t MIB = std::size_t{1} << 20;

const std::shared_ptr<const json::ValueSequence>& no_records() {
  static const auto empty = std::make_shared<const json::ValueSequence>();
  return empty;
}

// Checks the response's shape; returns its `result.data` array, if given, and
// its next cursor.
std::pair<json::Value*, std::optional<std::string>> validate(json::Value& response) {
  if (!response.is_object())
    throw QuvelaApiInvalidResponseError("Quvela Admin API log response must be a JSON object.");
  json::Value* result = find_member(response, "result");
  if (!is_given(result))
    throw QuvelaApiInvalidResponseError("Quvela Admin API log response result is missing.");
  if (!result->is_object())
    throw QuvelaApiInvalidResponseError(
        "Quvela Admin API log response result must be a JSON object.");
  json::Value* data = find_member(*result, "data");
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
    if (cursor->as_string().size() > MAX_NEXT_CURSOR_BYTES)
      throw QuvelaApiInvalidResponseError(fmt::format(
          "Quvela Admin API log response result.meta.next_cursor is longer than the limit of {} "
          "KiB: bytes={}.",
          MAX_NEXT_CURSOR_BYTES >> 10, cursor->as_string().size()));
    if (!cursor->as_string().empty()) next_cursor = cursor->as_string();
  }
  return {is_given(data) ? data : nullptr, std::move(next_cursor)};
}

}  // namespace

LogPage::LogPage(std::shared_ptr<const json::ValueSequence> records,
                 std::optional<std::string> next_cursor)
    : records_(std::move(records)), next_cursor_(std::move(next_cursor)) {}

LogPage::LogPage() : records_(no_records()) {}

LogPage LogPage::from_response(const json::Value& response) {
  return from_response(json::Value(response));
}

LogPage LogPage::from_response(json::Value&& response) {
  auto [data, next_cursor] = validate(response);
  const bool has_records = data && !data->as_array().empty();
  // The records stay inside the shared response; the pointer is taken once
  // the value has reached its final place.
  auto shared = std::make_shared<const json::Value>(std::move(response));
  auto records = no_records();
  if (has_records) {
    const json::Array& array = shared->find("result")->find("data")->as_array();
    records = std::make_shared<const json::ValueSequence>(
        std::shared_ptr<const json::Array>(shared, &array));
  }
  LogPage page(std::move(records), std::move(next_cursor));
  page.response_ = std::move(shared);
  return page;
}

LogPage LogPage::from_body(std::string body, const PageReadLimits& limits) {
  const std::optional<std::size_t>& max_records = limits.max_records;
  auto text = std::make_shared<const std::string>(std::move(body));
  // The index goes to the page as it is built, with room for as many spans
  // and nodes as the previous page of this thread had: pages of a job share
  // their shape, so it is usually built without growing.
  thread_local std::size_t previous_spans = 0;
  thread_local std::size_t previous_nodes = 0;
  json::RawArrayItems items;
  items.spans.reserve(previous_spans);
  items.nodes.reserve(previous_nodes);
  json::ParseOptions options;
  options.raw_array_path = {"result", "data"};
  options.raw_items = &items;
  // One record beyond those asked is kept, so that such a page is refused
  // (below) without an index of all it holds.
  if (max_records) options.max_raw_items = *max_records + 1;
  options.max_index_bytes = limits.max_index_bytes;
  json::Value response;
  try {
    response = json::parse(*text, options);
  } catch (const json::JsonLimitError&) {
    throw exceptions::QuvelaApiResponseTooLargeError(
        fmt::format("Quvela Admin API log response is too large to read: its index passes the "
                    "limit of {}.",
                    limits.max_index_bytes % MIB == 0
                        ? fmt::format("{} MiB", limits.max_index_bytes / MIB)
                        : fmt::format("{} bytes", limits.max_index_bytes)),
        std::current_exception());
  }
  auto [data, next_cursor] = validate(response);
  if (max_records && data && items.count > *max_records)
    throw QuvelaApiInvalidResponseError(fmt::format(
        "Quvela Admin API log response result.data holds {} records, more than the {} asked.",
        items.count, *max_records));
  previous_spans = items.spans.size();
  previous_nodes = items.nodes.size();
  // An array at result.data is always the one whose items were left as text:
  // a later array there would have replaced it in the value as in `items`.
  auto records = no_records();
  if (data && items.seen && !items.spans.empty()) {
    // Room well beyond what is used would be held as long as the page.
    if (items.nodes.capacity() > items.nodes.size() + items.nodes.size() / 8)
      items.nodes.shrink_to_fit();
    if (items.spans.capacity() > items.spans.size() + items.spans.size() / 8)
      items.spans.shrink_to_fit();
    records = std::make_shared<const json::ValueSequence>(text, std::move(items));
  }
  LogPage page(std::move(records), std::move(next_cursor));
  page.body_ = std::move(text);
  return page;
}

json::Value LogPage::response() const {
  if (body_) return json::parse(*body_);
  if (response_) return *response_;
  return json::Value(json::Object{});
}

}  // namespace qls::api_client
