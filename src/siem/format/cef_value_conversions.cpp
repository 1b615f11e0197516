/*
 * Reads members of a raw JSON record and turns them into trimmed text, integers or compact JSON
 * for CEF extensions. Text lookups start at the inline text_ref, which hands what it cannot settle
 * at a glance to text_ref_of_other: strings that may need trimming or decoding, and the other
 * scalars. Integers are tried in 64 bits first and fall back to a digit string of any length. Text
 * without escapes stays a view into the record, so the record must outlive such a result.
 */
#include "siem/format/cef_value_conversions.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "exceptions/exceptions.hpp"
#include "siem/format/fast_trim.hpp"
#include "siem/format/json_text.hpp"
#include "utils/text.hpp"

namespace qls::siem::cef_values {
namespace {

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // Only category Nd counts, so a superscript two, which is a number but not a decimal digit, is
  // refused.
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

// Decimal digits come in runs of ten, zero first, so a digit's value is its
// distance from the start of its run, modulo ten.
int digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  // Runs can adjoin, so the walk back may cross several: U+1D7D9 stops at U+1D7CE, a distance of
  // 11, and the modulo gives 1.
  char32_t start = cp;
  while (start > 0 && is_decimal_digit(start - 1)) --start;
  return static_cast<int>((cp - start) % 10);
}

// Python-style int() of a trimmed text: normalised decimal digits or nothing.
std::optional<std::string> parse_integer_text(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  std::string digits;
  bool previous_was_digit = false;
  while (pos < text.size()) {
    const char32_t cp = utils::next_code_point(text, pos);
    if (cp == '_') {
      // An underscore must follow a digit, which refuses "_1" and "1__2".
      if (!previous_was_digit) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    if (!is_decimal_digit(cp)) return std::nullopt;
    const int d = digit_value(cp);
    // Leading zeros are dropped here, so "007" collects just "7" and the length of the result
    // reflects its magnitude.
    if (!(digits.empty() && d == 0)) digits += static_cast<char>('0' + d);
    previous_was_digit = true;
  }
  if (!previous_was_digit) return std::nullopt;  // empty, or a trailing '_'
  // Digits were read but all were zeros; returning here also drops the sign, so "-0" becomes "0".
  if (digits.empty()) return std::string("0");
  return negative ? "-" + digits : digits;
}

// The common case of parse_integer_text: an optional sign and one to
// eighteen ASCII digits, which always fit in 64 bits.
std::optional<std::int64_t> small_ascii_integer(std::string_view text) {
  const bool signed_text = !text.empty() && (text[0] == '+' || text[0] == '-');
  const std::string_view digits = signed_text ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return text[0] == '-' ? -value : value;
}

CefExtensionValue integer_value(const std::string& digits) {
  // The size includes a minus sign, and 18 characters cannot overflow 64 bits. Longer text may
  // still fit: 9223372036854775807 becomes an int64, while 9223372036854775808 throws out_of_range
  // and is kept as digits.
  if (digits.size() <= 18) return static_cast<std::int64_t>(std::stoll(digits));
  try {
    std::size_t used = 0;
    const long long v = std::stoll(digits, &used);
    if (used == digits.size()) return static_cast<std::int64_t>(v);
  } catch (const std::out_of_range&) {
  }
  return CefBigInteger{digits};
}

}  // namespace

View member(const View& value, std::string_view name) {
  if (!value) return {};
  return value.find(name);
}

bool is_missing(const View& value) {
  if (!value || value.is_null()) return true;
  if (!value.is_string()) return false;
  std::string scratch;
  return fast_is_blank(value.string(scratch));
}

TextRef text_ref_of_other(const View& value) {
  if (!value) return {};
  switch (value.kind()) {
    case utils::json::Value::Kind::string: {
      // Decoding can produce a backslash or line end, so this text is never marked plain. The
      // trimmed view points into the local buffer, hence the result takes over the buffer or
      // copies the part it needs.
      if (value.has_escapes()) {
        std::string decoded = value.string();
        const auto trimmed = fast_trim(decoded);
        if (trimmed.empty()) return {};
        if (trimmed.size() == decoded.size()) return TextRef(std::move(decoded));
        return TextRef(std::string(trimmed));
      }
      const auto trimmed = fast_trim(value.raw());
      if (trimmed.empty()) return {};
      return TextRef(trimmed, /*plain=*/true);
    }
    case utils::json::Value::Kind::integer:
      return TextRef(value.raw(), /*plain=*/true);
    case utils::json::Value::Kind::boolean:
      return TextRef(std::string_view(value.as_bool() ? "True" : "False"), /*plain=*/true);
    case utils::json::Value::Kind::number: {
      const double d = value.as_double();
      if (std::isnan(d)) return TextRef(std::string_view("nan"), /*plain=*/true);
      if (std::isinf(d)) return TextRef(std::string_view(d > 0 ? "inf" : "-inf"), /*plain=*/true);
      std::string out;
      utils::json::write_double(out, d);
      return TextRef(std::move(out));
    }
    default:
      return {};
  }
}

TextRef first_text_ref(const View& object, std::initializer_list<std::string_view> names) {
  if (!object || !object.is_object()) return {};
  // A blank or null member yields no text, so it does not hide a later name that has some.
  for (const auto name : names)
    if (auto t = text_ref(object.find(name))) return t;
  return {};
}

void append_compact_json(std::string& out, const View& value) {
  try {
    write_json_text(out, value, /*sort_keys=*/true);
  } catch (const utils::json::JsonWriteError&) {
    throw exceptions::CefEventMappingError(
        "CEF extension value must be serializable as compact JSON.", std::current_exception());
  }
}

void append_compact_json(TextWriter& out, const View& value) {
  try {
    write_json_text(out, value, /*sort_keys=*/true);
  } catch (const utils::json::JsonWriteError&) {
    throw exceptions::CefEventMappingError(
        "CEF extension value must be serializable as compact JSON.", std::current_exception());
  }
}

std::string serialize_compact_json(const View& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

TextRef location_ip_ref(const View& value) {
  if (!value) return {};
  if (value.is_object()) return text_ref(value.find("ip"));
  TextRef found;
  if (value.is_array()) {
    value.for_each_item([&](const View& element) {
      // The walk continues after a hit, so this check keeps the first usable ip; elements whose ip
      // is blank are passed over.
      if (found || !element.is_object()) return;
      found = text_ref(element.find("ip"));
    });
  }
  return found;
}

std::optional<CefExtensionValue> integer(const View& value) {
  if (is_missing(value)) return std::nullopt;
  if (value.is_integer()) {
    const auto digits = value.raw();
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Both checks matter: an integer beyond 64 bits fails the first, and its digits are then kept
    // exactly as the record spells them.
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return CefExtensionValue(v);
    return CefExtensionValue(CefBigInteger{std::string(digits)});
  }
  if (!value.is_string()) return std::nullopt;
  std::string scratch;
  const auto trimmed = fast_trim(value.string(scratch));
  // Nothing here only means the short form did not apply; longer numbers, underscores and
  // non-ASCII digits go on to the full parser.
  if (const auto small = small_ascii_integer(trimmed)) return CefExtensionValue(*small);
  const auto digits = parse_integer_text(trimmed);
  if (!digits) return std::nullopt;
  return integer_value(*digits);
}

}  // namespace qls::siem::cef_values
