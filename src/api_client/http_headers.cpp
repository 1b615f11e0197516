/*
 * Looks up a header by name in a linear scan, so the first of several equal names wins.
 */
#include "api_client/http_headers.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace qls::api_client {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  // Sizes are compared first because std::equal reads b for the full length of a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return utils::ascii_lower(x) == utils::ascii_lower(y);
         });
}

}  // namespace

std::optional<std::string_view> find_header(std::span<const HttpHeaderField> fields,
                                            std::string_view name) noexcept {
  // The returned view points into fields.
  for (const auto& [field_name, value] : fields)
    if (equals_ignoring_case(field_name, name)) return std::string_view(value);
  return std::nullopt;
}

}  // namespace qls::api_client
