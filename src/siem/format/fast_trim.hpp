// Trimming with a fast path for the common case of text that starts and ends
// with a printable ASCII character; anything else goes through utils::trim.
// Same results as utils::trim and utils::is_blank.
#pragma once

#include <string_view>

#include "utils/text.hpp"

namespace qls::siem {

// True for a byte that is a whole ASCII character and not trim space.
constexpr bool is_ascii_non_space(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && u != 0x20 && !(u >= 0x09 && u <= 0x0D) && !(u >= 0x1C && u <= 0x1F);
}

inline std::string_view fast_trim(std::string_view text) noexcept {
  if (!text.empty() && is_ascii_non_space(text.front()) && is_ascii_non_space(text.back()))
    return text;
  return utils::trim(text);
}

inline bool fast_is_blank(std::string_view text) noexcept {
  if (!text.empty() && is_ascii_non_space(text.front())) return false;
  return utils::is_blank(text);
}

}  // namespace qls::siem
