// An immutable sequence of JSON values, held either as values or as the texts
// of values that a reader has already checked, inside one shared buffer. The
// texts are parsed one at a time when visited, so a long queue of pages costs
// little more than the bytes of their bodies.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_value.hpp"

namespace qls::utils::json {

class ValueSequence {
 public:
  ValueSequence() = default;
  explicit ValueSequence(Array values)
      : values_(std::make_shared<const Array>(std::move(values))) {}
  // Values that nobody changes any more (for example an array inside a shared
  // immutable document, through an aliasing pointer).
  explicit ValueSequence(std::shared_ptr<const Array> values) : values_(std::move(values)) {}
  // `spans` lie inside `buffer` and each holds one complete JSON text.
  ValueSequence(std::shared_ptr<const std::string> buffer, std::vector<RawArrayItems::Span> spans)
      : buffer_(std::move(buffer)), spans_(std::move(spans)) {}

  std::size_t size() const noexcept {
    if (buffer_) return spans_.size();
    return values_ ? values_->size() : 0;
  }
  bool empty() const noexcept { return size() == 0; }
  // Bytes of the buffer the texts lie in (0 for values held as values): a
  // hint for sizing what is written from them.
  std::size_t text_bytes() const noexcept { return buffer_ ? buffer_->size() : 0; }

  // Calls visit(const Value&) for every value in order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (!buffer_) {
      if (values_)
        for (const Value& value : *values_) visit(value);
      return;
    }
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      const Value value = parse(text_at(i));
      visit(value);
    }
  }

  // As above, but a value held as text is first offered as its text:
  // take_text(std::string_view) returns true when it dealt with it, false to
  // have it parsed and given to visit.
  template <class TakeText, class Visit>
  void for_each(TakeText&& take_text, Visit&& visit) const {
    if (!buffer_) return for_each(std::forward<Visit>(visit));
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      const std::string_view text = text_at(i);
      if (take_text(text)) continue;
      const Value value = parse(text);
      visit(value);
    }
  }

  // The values as an array (a copy, or the texts parsed).
  Array to_array() const;
  // The value at `index` (< size()): a copy, or its text parsed.
  Value at(std::size_t index) const;

 private:
  std::string_view text_at(std::size_t i) const noexcept {
    return std::string_view(*buffer_).substr(spans_[i].offset, spans_[i].length);
  }

  std::shared_ptr<const Array> values_;
  std::shared_ptr<const std::string> buffer_;
  std::vector<RawArrayItems::Span> spans_;
};

}  // namespace qls::utils::json
