// Reading YAML text into a node tree: one document, safe standard types only,
// YAML 1.1 typing of plain scalars, anchors, aliases and merge keys resolved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "utils/yaml_node.hpp"

namespace qls::utils::yaml {

// Collections nested deeper than this are refused.
inline constexpr std::size_t MAX_NESTING_DEPTH = 1000;
// Aliases may stand for at most this many nodes in all (counting every node
// an alias would copy), which defuses "billion laughs" documents.
inline constexpr std::uint64_t MAX_ALIAS_EXPANSION = 100'000;

// The text is not valid YAML of the accepted kind. The message names the
// problem and its line and column, e.g. "mapping values are not allowed here
// at line 2, column 7".
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes are not valid UTF-8; the message gives the offset of the first
// bad byte.
class TextDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses UTF-8 text holding at most one document. A leading byte-order mark
// is ignored; an empty stream or a document that is only a null value gives
// an empty mapping. Repeated mapping keys keep their first position and their
// last value. Throws TextDecodeError for bytes that are not UTF-8 and
// YamlError for every other fault: bad syntax, a second document, a
// non-standard tag, forbidden characters, an undefined or recursive alias,
// a collection used as a key, a bad merge, too deep nesting or too much
// alias expansion.
NodePtr parse_yaml(std::string_view text);

// Reads the file and parses it as parse_yaml does. Throws
// std::filesystem::filesystem_error (naming the path) when the file cannot
// be opened or read, and the errors of parse_yaml.
NodePtr read_yaml_file(const std::filesystem::path& path);

}  // namespace qls::utils::yaml
