// Conversions of raw record members into CEF extension values. Each yields a
// value or nothing; nothing means the extension is left out.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "siem/cef_event.hpp"
#include "utils/json_value.hpp"

namespace qls::siem::cef_values {

using utils::json::Value;
using Path = std::initializer_list<std::string_view>;

// The value at a member path, or null when some step is not an object or
// lacks the member.
const Value* at(const Value& record, Path path) noexcept;

// The member `name` of an object value, or null when `value` is null, not an
// object or lacks the member.
const Value* member(const Value* value, std::string_view name) noexcept;

// Null, an absent value, or a string that is blank after trimming.
bool is_missing(const Value* value) noexcept;

// The text of a scalar without copying where it can be helped: a view into
// the record for strings and integers, a literal for booleans and non-finite
// numbers, an owned buffer only for other doubles. Empty means nothing.
class TextRef {
 public:
  TextRef() = default;
  explicit TextRef(std::string_view view) noexcept : view_(view), present_(true) {}
  explicit TextRef(std::string owned)
      : owned_(std::move(owned)), present_(true), has_owned_(true) {}

  explicit operator bool() const noexcept { return present_; }
  std::string_view view() const noexcept { return has_owned_ ? std::string_view(owned_) : view_; }
  std::string_view value_or(std::string_view fallback) const noexcept {
    return present_ ? view() : fallback;
  }
  std::optional<std::string> to_optional() const {
    return present_ ? std::optional<std::string>(std::in_place, view()) : std::nullopt;
  }
  bool operator==(std::string_view other) const noexcept { return present_ && view() == other; }

 private:
  std::string_view view_;
  std::string owned_;
  bool present_ = false;
  bool has_owned_ = false;
};

// The same conversions as text(), first_text() and location_ip(), as views.
TextRef text_ref(const Value* value);
TextRef first_text_ref(const Value* object, std::initializer_list<std::string_view> names);
TextRef location_ip_ref(const Value* value);

// Trimmed text of a scalar: strings trimmed, integers in decimal, doubles in
// the shortest round-trip form ("nan", "inf", "-inf" when non-finite),
// booleans "True"/"False". Nothing for missing values, objects and arrays.
std::optional<std::string> text(const Value* value);
// The text of the first path that yields text.
std::optional<std::string> first_text(const Value& record, std::initializer_list<Path> paths);
// Compact sorted JSON of an object or array, else its text. Throws
// CefEventMappingError "CEF extension value must be serializable as compact
// JSON." for a non-finite number (or text not encodable as UTF-8) inside.
std::optional<std::string> json_or_text(const Value* value);
// Compact sorted JSON of a non-empty object or array; nothing otherwise.
std::optional<std::string> non_empty_json_structure(const Value* value);
// Text of `ip` of an object, or of the first object element of an array
// that yields one.
std::optional<std::string> location_ip(const Value* value);
// A JSON integer, or a string reading wholly as a base-10 integer (sign,
// leading zeros, single underscores between digits, any Unicode decimal
// digits). Nothing for booleans, fractions, exponents and anything else.
std::optional<CefExtensionValue> integer(const Value* value);
// Compact JSON with members sorted by name at every depth; throws as
// json_or_text does.
std::string serialize_compact_json(const Value& value);
// Appends the same text to `out` (partial text is left behind on failure).
void append_compact_json(std::string& out, const Value& value);

}  // namespace qls::siem::cef_values
