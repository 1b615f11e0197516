/*
 * Turns YAML nodes into the values and message texts the section parsers work with. Lookups hand
 * back a node pointer that is null for a missing key as well as for YAML null, and the other
 * helpers accept that null pointer, so calls can be chained without a test in between. Integers
 * are carried as decimal text until their range has been judged, which lets a number too large for
 * 64 bits be refused with a range message.
 */
#include "config/parser/raw_value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::config::parser {

namespace {

using utils::yaml::Kind;

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // A whole number that prints as 2 becomes 2.0, so a message does not show it as an integer;
  // 1e+30 already holds an "e" and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Recurses through sequences and mappings, appending to one shared string. `nested` is false only
// for the outermost value: the text a, b shows bare on its own but quoted inside a list, where its
// comma would look like a separator.
void append_readable(std::string& out, const Node& value, bool nested) {
  switch (value.kind()) {
    case Kind::NULL_VALUE:
      out += "None";
      return;
    case Kind::BOOLEAN:
      out += value.as_bool() ? "True" : "False";
      return;
    case Kind::INTEGER:
      out += value.integer_text();
      return;
    case Kind::FLOAT:
      out += float_text(value.as_double());
      return;
    case Kind::DATE:
    case Kind::DATETIME:
      out += value.scalar_text();
      return;
    case Kind::TEXT:
      out += nested ? utils::quoted(value.scalar_text()) : value.scalar_text();
      return;
    case Kind::SEQUENCE: {
      out += '[';
      const char* sep = "";
      for (const auto& item : value.items()) {
        out += sep;
        append_readable(out, *item, true);
        sep = ", ";
      }
      out += ']';
      return;
    }
    case Kind::MAPPING: {
      out += '{';
      const char* sep = "";
      for (const auto& [k, v] : value.entries()) {
        out += sep;
        append_readable(out, *k, true);
        out += ": ";
        append_readable(out, *v, true);
        sep = ", ";
      }
      out += '}';
      return;
    }
  }
}

// Canonical decimal text of an integer written as text, or absent.
std::optional<std::string> decimal_from_text(std::string_view text) {
  std::string_view t = utils::trim(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      // An underscore counts only between two digits: 1_000 gives 1000, while _1, 1_ and 1__0 give
      // nothing.
      digits += c;
    } else if (c == '_' && i > 0 && i + 1 < t.size() && t[i - 1] != '_' && t[i + 1] >= '0' &&
               t[i + 1] <= '9') {
      continue;
    } else {
      return std::nullopt;
    }
  }
  // Leading zeros go, so "-007" becomes "-7". Text of zeros alone returns before the sign is put
  // back, so "-0" becomes "0".
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::string("0");
  digits.erase(0, first);
  return negative ? "-" + digits : digits;
}

// -1, 0 or 1 as the canonical decimal compares with the bound.
int compare_decimal(const std::string& decimal, std::int64_t bound) {
  // Needs non-empty text, since the sign is read from its first character when the number does not
  // fit: 99999999999999999999 against 65535 gives 1 without ever being held as a number.
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  if (ec != std::errc{} || ptr != decimal.data() + decimal.size())
    return decimal[0] == '-' ? -1 : 1;  // beyond 64 bits, so beyond any bound
  return value < bound ? -1 : (value > bound ? 1 : 0);
}

}  // namespace

const Node* present_value(const Node& mapping, std::string_view key) noexcept {
  const Node* v = mapping.find(key);
  return v && !v->is(Kind::NULL_VALUE) ? v : nullptr;
}

std::string raw_value_text(const Node* value) {
  if (!value) return "None";
  std::string out;
  append_readable(out, *value, false);
  return out;
}

bool is_empty_value(const Node* value) noexcept {
  if (!value) return true;
  switch (value->kind()) {
    case Kind::NULL_VALUE:
      return true;
    case Kind::BOOLEAN:
      return !value->as_bool();
    case Kind::INTEGER:
      return value->integer_text() == "0";
    case Kind::FLOAT:
      // Negative zero equals 0.0 and so counts as empty; NaN equals nothing and does not.
      return value->as_double() == 0.0;
    case Kind::TEXT:
      return value->scalar_text().empty();
    case Kind::SEQUENCE:
      return value->items().empty();
    case Kind::MAPPING:
      return value->entries().empty();
    case Kind::DATE:
    case Kind::DATETIME:
      return false;
  }
  return false;
}

std::optional<std::string_view> text_of(const Node* value) noexcept {
  if (!value || !value->is(Kind::TEXT)) return std::nullopt;
  // The view owns no characters, so a caller that keeps the text must copy it.
  return std::string_view(value->scalar_text());
}

std::int64_t read_integer_field(const Node* value, const IntegerRule& rule) {
  if (!value || value->is(Kind::NULL_VALUE)) {
    // A std::logic_error and not a ConfigException: the caller has to refuse an absent required
    // field first, as the target reader does for the port.
    if (!rule.default_value) throw std::logic_error("integer field without a default is absent");
    return *rule.default_value;
  }
  std::optional<std::string> decimal;
  // Other kinds leave `decimal` unset, so a float is refused even when it is whole, as 5.0 is.
  if (value->is(Kind::INTEGER))
    decimal = value->integer_text();
  else if (value->is(Kind::TEXT))
    decimal = decimal_from_text(value->scalar_text());
  if (!decimal) refuse(fmt::format("{} must be an integer value.", rule.subject));
  // Bounds are compared on the text, before conversion, so an oversized number gets the message
  // with the field's own limit.
  if (rule.min_value && compare_decimal(*decimal, *rule.min_value) < 0)
    refuse(fmt::format("{} must be greater than or equal to {}.", rule.subject, *rule.min_value));
  if (rule.max_value && compare_decimal(*decimal, *rule.max_value) > 0)
    refuse(fmt::format("{} must be less than or equal to {}.", rule.subject, *rule.max_value));
  std::int64_t result = 0;
  const auto [ptr, ec] =
      std::from_chars(decimal->data(), decimal->data() + decimal->size(), result);
  if (ec != std::errc{}) {
    // Only reachable without a maximum: the value cannot be held at all.
    refuse(fmt::format("{} must be less than or equal to {}.", rule.subject,
                       std::numeric_limits<std::int64_t>::max()));
  }
  (void)ptr;
  return result;
}

}  // namespace qls::config::parser
