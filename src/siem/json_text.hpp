// Compact JSON text of raw record values, as the SIEM payloads carry it: the
// bytes of utils::json::write_to with the compact form and without
// ensure_ascii, written with fewer passes over plain ASCII text and without
// heap work for sorting small objects.
#pragma once

#include <string>

#include "utils/json_value.hpp"

namespace qls::siem {

// Appends the compact JSON of `value`, its object members in document order
// or, with `sort_keys`, sorted by name at every depth. Throws
// utils::json::JsonWriteError as utils::json::write_to does (a non-finite
// number, text that is not UTF-8 or holds a lone surrogate), leaving partial
// text in `out`.
void write_json_text(std::string& out, const utils::json::Value& value, bool sort_keys);

}  // namespace qls::siem
