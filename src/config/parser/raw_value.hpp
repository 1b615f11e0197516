// Helpers the section parsers share: reading optional keys, the text form in
// which messages show refused raw values, and the integer-field procedure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/yaml_node.hpp"

namespace qls::config::parser {

using utils::yaml::Node;

// The value of `key` in a mapping, or null when the key is missing or its
// value is YAML null: the two are never told apart.
const Node* present_value(const Node& mapping, std::string_view key) noexcept;

// Raw value as messages show it: text as written, whole numbers in decimal,
// True/False, None for null or absent, and a readable form for other kinds
// (floats as 1.5, inf, nan; sequences as ['a', 1]; mappings as {'k': 'v'}).
std::string raw_value_text(const Node* value);

// True for values that are empty of their kind: null or absent, false, 0,
// 0.0, empty text, an empty sequence or mapping.
bool is_empty_value(const Node* value) noexcept;

// Text of a TEXT node, absent for every other kind.
std::optional<std::string_view> text_of(const Node* value) noexcept;

struct IntegerRule {
  std::string subject;  // e.g. Field 'per_page' in sync job 'a'
  std::optional<std::int64_t> default_value;
  std::optional<std::int64_t> min_value;
  std::optional<std::int64_t> max_value;
};

// Reads an integer field: absent gives the default (the caller guarantees one
// exists then); an integer is taken as is; text is converted as a decimal
// integer (blanks around it, an optional sign, single "_" between digits).
// Throws exceptions::ConfigException with "{subject} must be an integer
// value." and the range messages.
std::int64_t read_integer_field(const Node* value, const IntegerRule& rule);

}  // namespace qls::config::parser
