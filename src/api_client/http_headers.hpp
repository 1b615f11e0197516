// Ordered HTTP header fields, as requests are built and responses read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qls::api_client {

// One header field: name and value, in the order they are sent or received.
using HttpHeaderField = std::pair<std::string, std::string>;
using HttpHeaders = std::vector<HttpHeaderField>;

// The value of the first field whose name equals `name` without regard to
// ASCII case; absent when there is none.
std::optional<std::string_view> find_header(std::span<const HttpHeaderField> fields,
                                            std::string_view name) noexcept;

}  // namespace qls::api_client
