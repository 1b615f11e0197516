// YAML 1.1 typing of scalars: what an untagged plain scalar stands for, and
// the value of a scalar carrying an explicit standard tag (!!int, !!str ...).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "utils/yaml_node.hpp"

namespace qls::utils::yaml {

// Integers written in base 2, 8, 16 or 60 are converted to exact decimal text
// up to this many digits; longer ones are refused to bound the work (decimal
// integers of any length are kept as they are).
inline constexpr std::size_t MAX_CONVERTED_INTEGER_DIGITS = 4300;

// A scalar whose text does not fit what its type asks for.
class ScalarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The node an untagged plain scalar stands for under the YAML 1.1 rules:
// null, boolean, integer, float, date, date-time or else text. The merge key
// "<<" is not handled here (see is_merge_key). Throws ScalarError for an
// integer in base 2, 8, 16 or 60 with too many digits.
NodePtr resolve_plain_scalar(std::string_view text, Mark mark = {});

// True for the plain scalar "<<".
bool is_merge_key(std::string_view plain_text) noexcept;

// The node of a scalar tagged with a standard type ("tag:yaml.org,2002:int"
// and so on). Throws ScalarError when the tag is not a standard scalar type or
// the text is not a value of that type.
NodePtr construct_tagged_scalar(std::string_view tag, std::string_view text, Mark mark = {});

}  // namespace qls::utils::yaml
