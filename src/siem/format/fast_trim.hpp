// Trimming with a fast path for the common case of text whose first and last
// characters are plainly not trim space; anything else goes through
// utils::trim. Same results as utils::trim and utils::is_blank.
#pragma once

#include <string_view>

#include "utils/text.hpp"

namespace qls::siem {

// True for a byte that is a whole ASCII character and not trim space.
constexpr bool is_ascii_non_space(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && u != 0x20 && !(u >= 0x09 && u <= 0x0D) && !(u >= 0x1C && u <= 0x1F);
}

// True when the character that starts with this byte is not trim space: the
// trim spaces outside ASCII begin with C2, E1, E2 or E3, and a sequence that
// is not UTF-8 reads as U+FFFD.
constexpr bool cannot_begin_trim_space(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80) return is_ascii_non_space(c);
  return u >= 0xC3 && !(u >= 0xE1 && u <= 0xE3);
}

// True when the character that ends with this byte is not trim space: the
// trim spaces outside ASCII end with 80-8A, 9F, A0, A8, A9 or AF (85 among
// them), and a sequence that is not UTF-8 reads as U+FFFD.
constexpr bool cannot_end_trim_space(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80) return is_ascii_non_space(c);
  return u > 0x8A && u != 0x9F && u != 0xA0 && u != 0xA8 && u != 0xA9 && u != 0xAF;
}

inline std::string_view fast_trim(std::string_view text) noexcept {
  if (!text.empty() && cannot_begin_trim_space(text.front()) && cannot_end_trim_space(text.back()))
    return text;
  return utils::trim(text);
}

inline bool fast_is_blank(std::string_view text) noexcept {
  if (!text.empty() && cannot_begin_trim_space(text.front())) return false;
  return utils::is_blank(text);
}

}  // namespace qls::siem
