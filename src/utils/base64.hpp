// Base64 (RFC 4648, the standard alphabet with '=' padding), for protocols
// that carry bytes in JSON strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qls::utils {

// The padded encoding of `bytes`.
std::string base64_encode(std::string_view bytes);

// The bytes of a padded encoding; absent for any other text (a character
// outside the alphabet, a wrong length or padding, non-zero bits in the
// padding).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qls::utils
