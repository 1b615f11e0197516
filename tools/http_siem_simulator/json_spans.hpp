// Where values lie in a JSON text, so that the simulator can keep what a
// client sent byte for byte (a HEC event, a bulk document) rather than a
// value written again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qls::siem_simulator {

// Splits a text of JSON values written one after another (white space
// between them allowed) into the texts of the values, each checked with the
// program's reader; absent when the text is not such a sequence, with
// `bad_index` set to the position of the first value that is not one.
std::optional<std::vector<std::string_view>> split_values(std::string_view text,
                                                          std::size_t& bad_index);

// The members of a checked JSON object text: each name (decoded) with the
// exact text of its value. A repeated name appears each time.
struct MemberText {
  std::string name;
  std::string_view value;
};
std::vector<MemberText> object_members(std::string_view object_text);

// The value text of the first member of that name, or absent.
std::optional<std::string_view> member(const std::vector<MemberText>& members,
                                       std::string_view name);

// `text` as a JSON string literal.
std::string quote(std::string_view text);

}  // namespace qls::siem_simulator
