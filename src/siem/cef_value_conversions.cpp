/*
 * Finds members of a raw record and converts them to text, compact JSON or integers. Lookups
 * return pointers into the record, null for what is absent, and the conversions that take a
 * pointer accept null, so the two can be nested without checks. Scalars go through text_ref, whose
 * views must not outlive the record; text, first_text and location_ip copy them into owned
 * strings. integer tries a cheap ASCII parse before the full Unicode one, and keeps a number too
 * large for 64 bits as its digits.
 */
#include "siem/cef_value_conversions.hpp"

#include <utf8proc.h>

#include <cmath>
#include <cstring>
#include <exception>

#include "exceptions/exceptions.hpp"
#include "siem/fast_trim.hpp"
#include "siem/json_text.hpp"
#include "utils/text.hpp"

namespace qls::siem::cef_values {
namespace {

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

// Decimal digits come in runs of ten, zero first, so a digit's value is its
// distance from the start of its run, modulo ten.
int digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  // Expects a decimal digit. U+0663 walks back to U+0660 and gives 3. Some runs adjoin, which is
  // why the modulo is needed: U+1D7D9 walks back past its own zero to U+1D7CE, a distance of 11,
  // and gives 1.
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
      // An underscore must follow a digit, which rejects "_1", "+_1" and "1__2".
      if (!previous_was_digit) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    if (!is_decimal_digit(cp)) return std::nullopt;
    const int d = digit_value(cp);
    // Leading zeros are skipped, so "007" becomes "7". previous_was_digit is set for them all the
    // same, which lets "000" pass the check below with no digits stored and come out as "0"; "-0"
    // loses its sign there too.
    if (!(digits.empty() && d == 0)) digits += static_cast<char>('0' + d);
    previous_was_digit = true;
  }
  if (!previous_was_digit) return std::nullopt;  // empty, or a trailing '_'
  if (digits.empty()) return std::string("0");
  return negative ? "-" + digits : digits;
}

// The common case of parse_integer_text: an optional sign and one to
// eighteen ASCII digits, which always fit in 64 bits.
std::optional<std::int64_t> small_ascii_integer(std::string_view text) {
  const bool signed_text = !text.empty() && (text[0] == '+' || text[0] == '-');
  const std::string_view digits = signed_text ? text.substr(1) : text;
  // Nothing is no verdict on the text: integer then tries parse_integer_text, which handles longer
  // numbers, underscores and other scripts' digits.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return text[0] == '-' ? -value : value;
}

CefExtensionValue integer_value(const std::string& digits) {
  // The size includes a minus sign, so short texts fit without a range check. Longer ones may
  // still fit: 9223372036854775807 becomes a 64-bit integer, while 9223372036854775808 throws
  // out_of_range and is kept as digits.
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

const Value* at(const Value& record, Path path) noexcept {
  // An empty path returns the record itself.
  const Value* current = &record;
  for (const auto name : path) {
    if (!current->is_object()) return nullptr;
    current = current->find(name);
    if (current == nullptr) return nullptr;
  }
  return current;
}

// Empty objects and arrays are not missing; json_or_text relies on this and renders them.
bool is_missing(const Value* value) noexcept {
  return value == nullptr || value->is_null() ||
         (value->is_string() && fast_is_blank(value->as_string()));
}

// Value::find, with the first byte compared before the rest: many member
// names of a record share their length.
const Value* member(const Value* value, std::string_view name) noexcept {
  if (value == nullptr || !value->is_object()) return nullptr;
  // An empty name has no first byte for the comparison below to read.
  if (name.empty()) return value->find(name);
  for (const auto& [key, member_value] : value->as_object())
    if (key.size() == name.size() && key[0] == name[0] &&
        std::memcmp(key.data(), name.data(), name.size()) == 0)
      return &member_value;
  return nullptr;
}

TextRef text_ref(const Value* value) {
  if (value == nullptr) return {};
  switch (value->kind()) {
    case Value::Kind::string: {
      const auto trimmed = fast_trim(value->as_string());
      if (trimmed.empty()) return {};
      return TextRef(trimmed);
    }
    case Value::Kind::integer:
      return TextRef(std::string_view(value->integer_text()));
    case Value::Kind::boolean:
      return TextRef(std::string_view(value->as_bool() ? "True" : "False"));
    case Value::Kind::number: {
      const double d = value->as_double();
      // JSON has no form for non-finite numbers, so they are named before write_double is reached.
      if (std::isnan(d)) return TextRef(std::string_view("nan"));
      if (std::isinf(d)) return TextRef(std::string_view(d > 0 ? "inf" : "-inf"));
      std::string out;
      utils::json::write_double(out, d);
      return TextRef(std::move(out));
    }
    default:
      return {};
  }
}

std::optional<std::string> text(const Value* value) { return text_ref(value).to_optional(); }

TextRef first_text_ref(const Value* object, std::initializer_list<std::string_view> names) {
  if (object == nullptr || !object->is_object()) return {};
  for (const auto name : names)
    if (auto t = text_ref(object->find(name))) return t;
  return {};
}

// A path whose value is blank, null or a structure is passed over like an absent one: with a blank
// email, the name is tried next.
std::optional<std::string> first_text(const Value& record, std::initializer_list<Path> paths) {
  for (const auto& path : paths)
    if (auto t = text_ref(at(record, path))) return t.to_optional();
  return std::nullopt;
}

void append_compact_json(std::string& out, const Value& value) {
  try {
    write_json_text(out, value, /*sort_keys=*/true);
  } catch (const utils::json::JsonWriteError&) {
    // Callers see one error type for a value that cannot be written, with the writer's error kept
    // as its cause.
    throw exceptions::CefEventMappingError(
        "CEF extension value must be serializable as compact JSON.", std::current_exception());
  }
}

std::string serialize_compact_json(const Value& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

std::optional<std::string> json_or_text(const Value* value) {
  // This also rules out null, so the dereferences below are valid.
  if (is_missing(value)) return std::nullopt;
  if (value->is_object() || value->is_array()) return serialize_compact_json(*value);
  return text(value);
}

// Drops empty structures, where json_or_text would write them out.
std::optional<std::string> non_empty_json_structure(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if ((value->is_object() && !value->as_object().empty()) ||
      (value->is_array() && !value->as_array().empty()))
    return serialize_compact_json(*value);
  return std::nullopt;
}

TextRef location_ip_ref(const Value* value) {
  if (value == nullptr) return {};
  if (value->is_object()) return text_ref(value->find("ip"));
  if (value->is_array()) {
    for (const auto& element : value->as_array()) {
      // Elements that are no objects, or whose ip gives no text, are skipped instead of ending the
      // search.
      if (!element.is_object()) continue;
      if (auto ip = text_ref(element.find("ip"))) return ip;
    }
  }
  return {};
}

std::optional<std::string> location_ip(const Value* value) {
  return location_ip_ref(value).to_optional();
}

std::optional<CefExtensionValue> integer(const Value* value) {
  if (is_missing(value)) return std::nullopt;
  if (value->is_integer()) {
    // as_int64 gives nothing beyond 64 bits; the number's own digits are then kept, so no
    // precision is lost.
    if (const auto v = value->as_int64()) return CefExtensionValue(*v);
    return CefExtensionValue(CefBigInteger{value->integer_text()});
  }
  if (!value->is_string()) return std::nullopt;
  const auto trimmed = fast_trim(value->as_string());
  if (const auto small = small_ascii_integer(trimmed)) return CefExtensionValue(*small);
  const auto digits = parse_integer_text(trimmed);
  if (!digits) return std::nullopt;
  return integer_value(*digits);
}

}  // namespace qls::siem::cef_values
