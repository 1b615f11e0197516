// Feeds arbitrary bytes to the readers of Admin API response bodies: the log
// page reader (from the parsed value and from the body, which must agree) and
// the error body reader, which must never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api_client/error_details.hpp"
#include "api_client/log_page.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/json_value.hpp"
#include "utils/text.hpp"

namespace {

// The page read from the parsed value and the page read from the body (records
// kept as text) must agree: both refuse the body, or both give the same
// records and cursor.
std::string describe_page(const qls::api_client::LogPage& page) {
  namespace json = qls::utils::json;
  if (page.records_count() != page.records().size()) std::abort();
  if (page.next_cursor() && page.next_cursor()->empty()) std::abort();
  if (!page.response().is_object()) std::abort();
  json::WriteOptions options;
  options.ensure_ascii = true;
  options.allow_non_finite = true;
  return json::write(json::Value(page.records()), options) + "|" + page.next_cursor().value_or("-");
}

void check_page(std::string_view body) {
  namespace json = qls::utils::json;
  std::string from_value = "refused";
  try {
    from_value = describe_page(qls::api_client::LogPage::from_response(json::parse(body)));
  } catch (const json::JsonParseError&) {
  } catch (const qls::exceptions::QuvelaApiInvalidResponseError&) {
  }
  std::string from_body = "refused";
  try {
    from_body = describe_page(qls::api_client::LogPage::from_body(std::string(body)));
  } catch (const json::JsonParseError&) {
  } catch (const qls::exceptions::QuvelaApiInvalidResponseError&) {
  }
  if (from_value != from_body) std::abort();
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
