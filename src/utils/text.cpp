/*
 * Decodes UTF-8 by hand and builds the trimming, log-line and quoting helpers on top of that. One
 * strict decoder reports bad bytes without moving the position; its callers choose what follows:
 * validation fails, stepping yields U+FFFD, and escaping prints the byte's value. The helpers keep
 * no state between calls, and the views that trimming returns point into the caller's text.
 */
#include "utils/text.hpp"

#include <utf8proc.h>

namespace qls::utils {

namespace {

constexpr std::size_t MAX_LOG_TEXT_LENGTH = 500;

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Like next_code_point, but reports invalid bytes instead of replacing them;
// `allow_surrogates` accepts the generalised three-byte surrogate form.
bool decode(std::string_view s, std::size_t& pos, char32_t& cp, bool allow_surrogates) noexcept {
  // Needs `pos` < s.size(), since the first byte is read unchecked. On failure `pos` and `cp` stay
  // as they were, so the caller can step over a single byte.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    pos += 1;
    return true;
  }
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the failure at
  // the end. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !is_continuation(p[1])) return false;
    cp = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    pos += 2;
    return true;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return false;
    if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
    // ED followed by A0 to BF encodes U+D800 to U+DFFF, the surrogates.
    if (c == 0xED && p[1] >= 0xA0 && !allow_surrogates) return false;
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    pos += 3;
    return true;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3]))
      return false;
    if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
    cp = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    pos += 4;
    return true;
  }
  return false;
}

// The plain space is accepted first because its category, ZS, is refused below along with the
// other separators.
bool is_printable(char32_t cp) noexcept {
  if (cp == U' ') return true;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Writes the highest digit first: for two digits the shifts are 4 and 0, so 0x1B gives "1b". Bits
// above the asked digits are dropped, so the caller picks a width that holds `cp`.
void append_hex(std::string& out, char32_t cp, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
}

}  // namespace

bool is_trim_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t pos = 0;
  // The text's size stands for "nothing but space seen so far".
  std::size_t first = text.size();
  std::size_t last_end = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (!is_trim_space(cp)) {
      if (first == text.size()) first = start;
      // Moves on with each character that is not space, so inner blanks stay: for " a b " `first`
      // is 1 and `last_end` is 4, which gives "a b".
      last_end = pos;
    }
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

std::string sanitize_log_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r') {
      // Skips the line feed of a CR LF pair, so the pair becomes one blank instead of two.
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (utf8_length(out) <= MAX_LOG_TEXT_LENGTH) return out;
  std::size_t pos = 0;
  // Cannot run past the end: a step takes in at most one byte that is not a continuation byte, and
  // there are more than 500 of those here. The cut falls between code points, so no character is
  // split.
  for (std::size_t n = 0; n < MAX_LOG_TEXT_LENGTH - 3; ++n) next_code_point(out, pos);
  out.resize(pos);
  out += "...";
  return out;
}

std::optional<std::string> sanitize_log_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return sanitize_log_text(std::string_view(*value));
}

namespace {

// Appends `text` with its non-printable characters escaped; with a `quote`,
// that quote and backslashes are escaped too.
void append_escaped(std::string& out, std::string_view text, char quote) {
  // Each round copies a run of plain ASCII, then handles the one character that stopped it.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // Printable ASCII, the bulk of every text, is copied in runs.
    while (pos < text.size() && text[pos] >= ' ' && text[pos] <= '~' &&
           (quote == 0 || (text[pos] != '\\' && text[pos] != quote)))
      ++pos;
    out.append(text.substr(start, pos - start));
    if (pos == text.size()) break;
    start = pos;
    char32_t cp;
    if (!decode(text, pos, cp, true)) {
      // A byte that is not UTF-8 is shown as its value.
      pos = start + 1;
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[start]), 2);
      continue;
    }
    // Backslash and quote come before the printable test, which would copy them as they are.
    if (quote != 0 && cp == U'\\')
      out += "\\\\";
    else if (quote != 0 && cp == static_cast<char32_t>(quote))
      (out += '\\') += quote;
    else if (cp == U'\t')
      out += "\\t";
    else if (cp == U'\n')
      out += "\\n";
    else if (cp == U'\r')
      out += "\\r";
    else if (is_printable(cp))
      out.append(text.substr(start, pos - start));
    else if (cp < 0x100)
      (out += "\\x"), append_hex(out, cp, 2);
    else if (cp < 0x10000)
      (out += "\\u"), append_hex(out, cp, 4);
    else
      (out += "\\U"), append_hex(out, cp, 8);
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text with both kinds of quote gets single quotes, and its own single quotes are then
  // escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  append_escaped(out, text, quote);
  out += quote;
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, 0);
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    // ASCII runs dominate real input.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // Surrogates are refused here, unlike in next_code_point, so a text that steps without any
    // U+FFFD can still be invalid.
    if (!decode(text, pos, cp, false)) return false;
  }
  return true;
}

// Counts the bytes that start a character, without checking validity: C3 A9 counts 1, a stray
// continuation byte 0.
std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

// Takes `cp` as given, without refusing surrogates or values above U+10FFFF. U+20AC falls in the
// three-byte range and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `pos` must be inside the text. It moves by at least one byte even on bad input, so loops over a
// text end.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  char32_t cp;
  if (decode(text, pos, cp, true)) return cp;
  pos += 1;
  return 0xFFFD;
}

std::string to_lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
  }
  return out;
}

}  // namespace qls::utils
