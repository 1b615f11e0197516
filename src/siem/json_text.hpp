// Compact JSON text of raw record values, as the SIEM payloads carry it: the
// bytes of utils::json::write_to with the compact form and without
// ensure_ascii, written with fewer passes over plain ASCII text and without
// heap work for sorting small objects.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_value.hpp"

namespace qls::siem {

// Appends the compact JSON of `value`, its object members in document order
// or, with `sort_keys`, sorted by name at every depth. Throws
// utils::json::JsonWriteError as utils::json::write_to does (a non-finite
// number, text that is not UTF-8 or holds a lone surrogate), leaving partial
// text in `out`.
void write_json_text(std::string& out, const utils::json::Value& value, bool sort_keys);

}  // namespace qls::siem

namespace qls::siem {

// A top-level member of an object text: its name and its value's text.
struct MemberText {
  std::string_view name;
  std::string_view value;
};

// True when `text`, one complete JSON text that the reader accepted, is
// already byte for byte what write_json_text(parse(text), false) writes: no
// blank between tokens, strings escaped exactly as the writer escapes them,
// numbers with a fraction or exponent in their shortest form, no repeated
// member name at any depth. Then, when `text` is an object, `picked` holds
// its top-level members named in `names`, in document order. False (with
// `picked` unspecified) says nothing about the text: read it in full. Very
// deep or very wide objects give false as well.
bool is_compact_json_text(std::string_view text, std::span<const std::string_view> names,
                          std::vector<MemberText>& picked);

}  // namespace qls::siem
