/*
 * Turns stored records back into values: texts in the shared buffer are parsed anew on each call,
 * held values are copied.
 */
#include "utils/value_sequence.hpp"

namespace qls::utils::json {

Value ValueSequence::at(std::size_t index) const {
  if (buffer_) return parse(text_at(index));
  return (*values_)[index];
}

Array ValueSequence::to_array() const {
  // A default-constructed sequence has neither store and gives an empty array.
  if (!buffer_) return values_ ? *values_ : Array{};
  Array out;
  out.reserve(spans_.size());
  for (std::size_t i = 0; i < spans_.size(); ++i) out.push_back(parse(text_at(i)));
  return out;
}

}  // namespace qls::utils::json
