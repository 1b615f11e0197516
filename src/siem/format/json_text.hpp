// Compact JSON text of raw record values, as the SIEM payloads carry it: the
// bytes of utils::json::write_to with the compact form and without
// ensure_ascii, written from records read in place, copying the bytes of
// strings without escapes and without heap work for sorting small objects.
#pragma once

#include <string>

#include "siem/format/text_writer.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"

namespace qls::siem {

// Appends the compact JSON of `value`, its object members in document order
// or, with `sort_keys`, sorted by name at every depth. Throws
// utils::json::JsonWriteError as utils::json::write_to does (a non-finite
// number, text that holds a lone surrogate), leaving partial text in `out`.
void write_json_text(std::string& out, const utils::json::View& value, bool sort_keys);
void write_json_text(TextWriter& out, const utils::json::View& value, bool sort_keys);
// The same for a value held as a Value (also refusing text that is not UTF-8).
void write_json_text(std::string& out, const utils::json::Value& value, bool sort_keys);

}  // namespace qls::siem
