// Feeds arbitrary bytes to the two readers of Admin API response bodies: the
// log page validator (after JSON parsing, as the client does) and the error
// body reader, which must never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api_client/error_details.hpp"
#include "api_client/log_page.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/json_value.hpp"
#include "utils/text.hpp"

namespace {

void check_page(std::string_view body) {
  namespace json = qls::utils::json;
  json::Value value;
  try {
    value = json::parse(body);
  } catch (const json::JsonParseError&) {
    return;
  }
  try {
    const auto page = qls::api_client::LogPage::from_response(std::move(value));
    if (page.records_count() != page.records().size()) std::abort();
    if (page.next_cursor() && page.next_cursor()->empty()) std::abort();
    if (!page.response().is_object()) std::abort();
  } catch (const qls::exceptions::QuvelaApiInvalidResponseError&) {
  }
}

void check_error_details(std::string_view body) {
  const auto details = qls::api_client::parse_admin_api_error_details(body);
  for (const auto* text : {&details.exception_type, &details.message})
    if (*text && !qls::utils::is_valid_utf8(**text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_page(body);
  check_error_details(body);
  return 0;
}
