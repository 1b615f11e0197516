#include "api_client/error_details.hpp"

#include "utils/json_value.hpp"
#include "utils/text.hpp"

namespace qls::api_client {

namespace {

namespace json = utils::json;

// A lone surrogate escape ("\ud800") is valid JSON but no character: it
// becomes U+FFFD so that the details are always valid UTF-8 for messages.
std::string without_surrogates(const std::string& text) {
  if (utils::is_valid_utf8(text)) return text;
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = utils::next_code_point(text, pos);
    utils::append_utf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? U'\uFFFD' : cp);
  }
  return out;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view name) {
  const json::Value* value = object.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return without_surrogates(value->as_string());
}

AdminApiErrorDetails read_details(std::string_view body) {
  if (body.empty() || !utils::is_valid_utf8(body)) return {};
  const json::Value document = json::parse(body);
  const json::Value* result = document.is_object() ? document.find("result") : nullptr;
  if (result == nullptr || !result->is_object()) return {};
  const json::Value* code = result->find("code");
  return AdminApiErrorDetails{
      .exception_type = string_member(*result, "exception"),
      .code = (code != nullptr && code->is_integer()) ? code->as_int64() : std::nullopt,
      .message = string_member(*result, "errorMessage"),
  };
}

}  // namespace

AdminApiErrorDetails parse_admin_api_error_details(std::string_view body) noexcept {
  // Error bodies come from outside and are only ever data for a message:
  // whatever goes wrong in reading them (malformed JSON, deep nesting, memory)
  // yields no details rather than replacing the status error.
  try {
    return read_details(body);
  } catch (...) {
    return {};
  }
}

}  // namespace qls::api_client
