// An immutable sequence of JSON values, held either as values or as the texts
// of values that the reader has already checked, inside one shared buffer,
// with the index the reader left (utils/json_view.hpp). Records are visited
// as views of that text: a long queue of pages costs little more than the
// bytes of their bodies and indexes, and nothing is parsed twice.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_value.hpp"
#include "utils/json_view.hpp"

namespace qls::utils::json {

class ValueSequence {
 public:
  ValueSequence() = default;
  explicit ValueSequence(Array values)
      : values_(std::make_shared<const Array>(std::move(values))) {}
  // Values that nobody changes any more (for example an array inside a shared
  // immutable document, through an aliasing pointer).
  explicit ValueSequence(std::shared_ptr<const Array> values) : values_(std::move(values)) {}
  // The items the reader left in `items` (see ParseOptions), whose spans lie
  // inside `buffer`.
  ValueSequence(std::shared_ptr<const std::string> buffer, RawArrayItems items)
      : buffer_(std::move(buffer)),
        spans_(std::move(items.spans)),
        nodes_(std::move(items.nodes)) {}

  std::size_t size() const noexcept {
    if (buffer_) return spans_.size();
    return values_ ? values_->size() : 0;
  }
  bool empty() const noexcept { return size() == 0; }
  // Bytes of the buffer the texts lie in (0 for values held as values): a
  // hint for sizing what is written from them.
  std::size_t text_bytes() const noexcept { return buffer_ ? buffer_->size() : 0; }
  // The memory the texts hold: the buffer (its room) and the index read from it (0 for
  // values held as values).
  std::size_t held_bytes() const noexcept {
    if (!buffer_) return 0;
    return buffer_->capacity() + spans_.capacity() * sizeof(RawArrayItems::Span) +
           nodes_.capacity() * sizeof(Node);
  }

  // Calls visit(const RecordView&) for every value in order. A value held as
  // a Value, or a text that repeats a member name, is first made a Document.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (!buffer_) {
      if (values_)
        for (const Value& value : *values_) {
          const Document document = Document::of(value);
          visit(RecordView{document.root(), {}});
        }
      return;
    }
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      const auto& span = spans_[i];
      if (span.flags & RawArrayItems::REPEATED_NAMES) {
        const Document document = Document::of(parse(text_at(i)));
        visit(RecordView{document.root(), {}});
        continue;
      }
      visit(RecordView{View(buffer_->data(), nodes_.data() + span.node),
                       (span.flags & RawArrayItems::COMPACT) ? text_at(i) : std::string_view(),
                       (span.flags & RawArrayItems::NO_ESCAPES) != 0});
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
  std::vector<Node> nodes_;
};

}  // namespace qls::utils::json
