/*
 * Finds where JSON values begin and end without rewriting them. A light scan by brackets and
 * strings marks each span, and the program's JSON reader then decides whether the span is valid.
 * split_values does both for a sequence of values; object_members scans only, so it relies on text
 * already checked. The views returned point into the caller's text, which must outlive them.
 */
#include "json_spans.hpp"

#include "utils/json_view.hpp"

namespace qls::siem_simulator {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

// The end of the string literal that starts at `pos` (its opening quote);
// npos when it does not end.
std::size_t skip_string(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    // Skips the character after a backslash, so an escaped quote does not end the string.
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `pos`, found by its brackets and
// strings alone (the reader checks the rest); npos when it does not end.
std::size_t skip_value(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::string_view::npos;
  if (text[pos] == '"') return skip_string(text, pos);
  // A number or word runs up to a blank or punctuation. Starting on a stray comma gives back `pos`
  // itself, which split_values treats as a bad value.
  if (text[pos] != '{' && text[pos] != '[') {
    while (pos < text.size() && !is_blank(text[pos]) && text[pos] != ',' && text[pos] != '}' &&
           text[pos] != ']' && text[pos] != ':' && text[pos] != '{' && text[pos] != '[')
      ++pos;
    return pos;
  }
  std::size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    // Strings are stepped over whole, so a bracket inside one does not change the depth.
    if (c == '"') {
      pos = skip_string(text, pos);
      if (pos == std::string_view::npos) return pos;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    // Bracket kinds are not matched here: "[}" passes as a span and is left for the reader to
    // refuse.
    if ((c == '}' || c == ']') && --depth == 0) return pos + 1;
    ++pos;
  }
  return std::string_view::npos;
}

bool is_json(std::string_view text) {
  try {
    std::vector<utils::json::Node> nodes;
    utils::json::index_text(text, nodes);
    return true;
  } catch (const utils::json::JsonParseError&) {
    return false;
  }
}

}  // namespace

std::optional<std::vector<std::string_view>> split_values(std::string_view text,
                                                          std::size_t& bad_index) {
  std::vector<std::string_view> values;
  for (std::size_t pos = skip_blanks(text, 0); pos < text.size(); pos = skip_blanks(text, pos)) {
    const std::size_t end = skip_value(text, pos);
    if (end == std::string_view::npos || end == pos || !is_json(text.substr(pos, end - pos))) {
      // The count of values accepted so far is the position of the bad one, from 0. On success
      // `bad_index` is left as it was.
      bad_index = values.size();
      return std::nullopt;
    }
    values.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return values;
}

// Needs the text of a valid object, as split_values yields: the ends found for names and values
// are used without a check for npos.
std::vector<MemberText> object_members(std::string_view text) {
  std::vector<MemberText> members;
  std::size_t pos = skip_blanks(text, 0) + 1;  // past '{'
  for (;;) {
    pos = skip_blanks(text, pos);
    // Reached on the closing brace, at once for an empty object.
    if (pos >= text.size() || text[pos] != '"') return members;  // '}'
    const std::size_t name_end = skip_string(text, pos);
    std::string name;
    utils::json::decode_string(name, text.substr(pos, name_end - pos));
    pos = skip_blanks(text, name_end) + 1;  // past ':'
    pos = skip_blanks(text, pos);
    const std::size_t value_end = skip_value(text, pos);
    members.push_back({std::move(name), text.substr(pos, value_end - pos)});
    pos = skip_blanks(text, value_end);
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
}

std::optional<std::string_view> member(const std::vector<MemberText>& members,
                                       std::string_view name) {
  for (const auto& m : members)
    if (m.name == name) return m.value;
  return std::nullopt;
}

std::string quote(std::string_view text) {
  std::string out;
  utils::json::write_string(out, text, true);
  return out;
}

}  // namespace qls::siem_simulator
