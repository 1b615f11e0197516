// Conversions of raw record members into CEF extension values. Each yields a
// value or nothing; nothing means the extension is left out. Records are read
// in place (utils/json_view.hpp).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "siem/format/cef_event.hpp"
#include "siem/format/fast_trim.hpp"
#include "siem/format/text_writer.hpp"
#include "utils/json_view.hpp"

namespace qls::siem::cef_values {

using utils::json::View;

// The member `name` of an object value, or absent when `value` is absent, not
// an object or lacks the member.
View member(const View& value, std::string_view name);

// Absent, null, or a string that is blank after trimming.
bool is_missing(const View& value);

// The text of a scalar without copying where it can be helped: a view into
// the record for strings without escapes and integers, a literal for
// booleans and non-finite numbers, an owned buffer for decoded strings and
// other doubles. Empty means nothing.
class TextRef {
 public:
  TextRef() = default;
  // `plain`: the text holds no backslash, line end or NUL.
  explicit TextRef(std::string_view view, bool plain = false) noexcept
      : view_(view), present_(true), plain_(plain) {}
  explicit TextRef(std::string owned)
      : owned_(std::move(owned)), present_(true), has_owned_(true) {}

  explicit operator bool() const noexcept { return present_; }
  std::string_view view() const noexcept { return has_owned_ ? std::string_view(owned_) : view_; }
  std::string_view value_or(std::string_view fallback) const noexcept {
    return present_ ? view() : fallback;
  }
  bool operator==(std::string_view other) const noexcept { return present_ && view() == other; }
  // True when the text is known to hold no backslash, line end or NUL (so
  // that CEF escaping only looks for '|' or '=').
  bool plain() const noexcept { return plain_; }

 private:
  std::string_view view_;
  std::string owned_;
  bool present_ = false;
  bool has_owned_ = false;
  bool plain_ = false;
};

// text_ref for what it does not read in line.
TextRef text_ref_of_other(const View& value);

inline TextRef text_ref(const View& value) {
  // Most values are strings without escapes that need no trimming, or absent.
  if (!value) return {};
  if (value.kind_is(utils::json::Node::Kind::string)) {
    const std::string_view text = value.raw();
    if (!text.empty() && cannot_begin_trim_space(text.front()) &&
        cannot_end_trim_space(text.back()))
      return TextRef(text, /*plain=*/true);
  }
  return text_ref_of_other(value);
}
// The text of the first of the object's members `names` that yields text.
TextRef first_text_ref(const View& object, std::initializer_list<std::string_view> names);
// Text of `ip` of an object, or of the first object element of an array
// that yields one.
TextRef location_ip_ref(const View& value);
// A JSON integer, or a string reading wholly as a base-10 integer (sign,
// leading zeros, single underscores between digits, any Unicode decimal
// digits). Nothing for booleans, fractions, exponents and anything else.
std::optional<CefExtensionValue> integer(const View& value);
// Compact JSON with members sorted by name at every depth. Throws
// CefEventMappingError "CEF extension value must be serializable as compact
// JSON." for a non-finite number (or text not encodable as UTF-8) inside.
std::string serialize_compact_json(const View& value);
// Appends the same text to `out` (partial text is left behind on failure).
void append_compact_json(std::string& out, const View& value);
void append_compact_json(TextWriter& out, const View& value);

}  // namespace qls::siem::cef_values
