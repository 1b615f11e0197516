// Text helpers shared by every subsystem: trimming with the program's one set
// of white-space characters, log-text sanitising and the quoted form in which
// messages show texts. All texts are UTF-8.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qls::utils {

// True for U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_trim_space(char32_t cp) noexcept;

// The text without leading and trailing trim-space characters.
std::string_view trim(std::string_view text) noexcept;

// True when the text is empty or holds only trim-space characters.
bool is_blank(std::string_view text) noexcept;

// One line of at most 500 code points: CR LF pairs, then lone CRs, then lone
// LFs become one blank each; a longer text keeps its first 497 code points
// followed by "...".
std::string sanitize_log_text(std::string_view value);
inline std::string sanitize_log_text(const std::string& value) {
  return sanitize_log_text(std::string_view(value));
}
inline std::string sanitize_log_text(const char* value) {
  return sanitize_log_text(std::string_view(value));
}
// Absent in, absent out.
std::optional<std::string> sanitize_log_text(const std::optional<std::string>& value);

// The quoted form: single quotes (double quotes when the text holds a single
// quote and no double quote), backslash and the enclosing quote escaped, \t
// \n \r, and \xhh / \uhhhh / \Uhhhhhhhh for non-printable characters.
std::string quoted(std::string_view text);

// Text from outside (an Admin API cursor, a file's field) made fit for one
// log or report line: every character that quoted() escapes, except quotes
// and backslashes, is escaped the same way (\n, \x1b, \u2028, \xhh for a byte
// that is not UTF-8). Printable text comes back byte for byte; no quotes.
std::string printable(std::string_view text);

// UTF-8 helpers. Decoding is strict (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text) noexcept;
std::size_t utf8_length(std::string_view text) noexcept;  // code points
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point at `pos` and advances `pos`; invalid bytes come back
// as U+FFFD one byte at a time. Surrogate code points in generalised form
// (ED A0..BF xx) are decoded as such.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// The ASCII letter in lower case; every other byte as it is (no locale).
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Two lowercase hexadecimal digits per byte ("00ff" for {0, 255}).
std::string to_lower_hex(std::span<const unsigned char> bytes);

}  // namespace qls::utils
