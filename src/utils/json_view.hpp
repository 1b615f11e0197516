// JSON values read in place: the reader leaves a flat index of a checked text
// (one node per value and per member name, no heap work per string or member)
// and a View walks it. Strings are the bytes of the text; a string holding an
// escape is decoded only when asked for. A View reads as the Value that
// json::parse would give for the same text, except that repeated member names
// are not merged: the reader marks a text that has them (see
// RawArrayItems::Span), and its users read that text as a Value instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_value.hpp"

namespace qls::utils::json {

// A value inside an indexed text; cheap to copy, valid while the text and
// the nodes live. A default View is absent (a missing member).
class View {
 public:
  View() = default;
  View(const char* text, const Node* node) noexcept : text_(text), node_(node) {}

  explicit operator bool() const noexcept { return node_ != nullptr; }
  Value::Kind kind() const noexcept;
  // Whether the node is of that kind (a string without escapes is
  // Node::Kind::string, one with escapes Node::Kind::escaped_string).
  bool kind_is(Node::Kind kind) const noexcept { return node_->kind() == kind; }
  bool is_null() const noexcept { return node_->kind() == Node::Kind::null; }
  bool is_bool() const noexcept {
    return node_->kind() == Node::Kind::boolean_false || node_->kind() == Node::Kind::boolean_true;
  }
  bool is_integer() const noexcept { return node_->kind() == Node::Kind::integer; }
  bool is_double() const noexcept { return node_->kind() == Node::Kind::number; }
  bool is_string() const noexcept {
    return node_->kind() == Node::Kind::string || node_->kind() == Node::Kind::escaped_string;
  }
  bool is_array() const noexcept { return node_->kind() == Node::Kind::array; }
  bool is_object() const noexcept { return node_->kind() == Node::Kind::object; }

  bool as_bool() const noexcept { return node_->kind() == Node::Kind::boolean_true; }
  // The text of a scalar as it stands in the document: an integer's exact
  // digits, a number's text, a string's bytes between the quotes (escapes
  // not decoded).
  std::string_view raw() const noexcept { return {text_ + node_->offset, node_->size()}; }
  // The double a number (or integer) reads as, as json::parse gives it.
  double as_double() const;
  bool has_escapes() const noexcept { return node_->kind() == Node::Kind::escaped_string; }
  // A string's text: its bytes when it holds no escape, else decoded into
  // `scratch` (a lone surrogate in its generalised form, as Value keeps it).
  std::string_view string(std::string& scratch) const;
  std::string string() const {
    std::string scratch;
    return std::string(string(scratch));
  }

  // True for an object without members or an array without items.
  bool empty() const noexcept { return node_->size() == 1; }
  // Member lookup on an object: the first member of that name, or absent
  // (also for another kind).
  View find(std::string_view name) const;

  // Calls visit(View name, View value) for each member of an object, in
  // document order.
  template <class Visit>
  void for_each_member(Visit&& visit) const {
    const Node* const end = node_ + node_->size();
    for (const Node* n = node_ + 1; n != end;) {
      const View name(text_, n);
      const View value(text_, n + 1);
      visit(name, value);
      n = value.node_ + subtree(value.node_);
    }
  }
  // Calls visit(View item) for each item of an array, in order.
  template <class Visit>
  void for_each_item(Visit&& visit) const {
    const Node* const end = node_ + node_->size();
    for (const Node* n = node_ + 1; n != end; n += subtree(n)) visit(View(text_, n));
  }

 private:
  static std::uint32_t subtree(const Node* n) noexcept {
    return n->kind() == Node::Kind::array || n->kind() == Node::Kind::object ? n->size() : 1;
  }

  const char* text_ = nullptr;
  const Node* node_ = nullptr;
};

// A text together with its index; the View of a value that the program holds
// as a Value, or of a text read on its own.
class Document {
 public:
  // Reads one JSON text as json::parse does (throws JsonParseError); a text
  // with repeated member names is read as json::parse would merge them.
  static Document parse(std::string_view text);
  // The document of a value: the same members, strings and numbers.
  // Throws JsonWriteError for a string that is not UTF-8.
  static Document of(const Value& value);

  View root() const noexcept { return View(text_.data(), nodes_.data()); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  std::vector<Node> nodes_;
};

// One record of a sequence: its value and, when its text is already exactly
// what the compact writer gives for it, that text (otherwise empty); and
// whether it is known that none of its strings holds an escape (so none
// holds a lone surrogate).
struct RecordView {
  View value;
  std::string_view compact_text;
  bool escape_free = false;
};

// Checks one JSON text as json::parse does (throws JsonParseError; texts of
// 256 MiB or more are refused) and appends its index to `nodes`; returns its
// RawArrayItems flags (COMPACT, REPEATED_NAMES, NO_ESCAPES).
std::uint32_t index_text(std::string_view text, std::vector<Node>& nodes);

// Appends the UTF-8 text of the string literal `literal` (quotes included),
// which the reader has accepted.
void decode_string(std::string& out, std::string_view literal);

// The double of a number text that the reader has accepted ("NaN",
// "Infinity" and "-Infinity" included); too large a magnitude becomes an
// infinity, too small zero.
double number_text_to_double(std::string_view text);

}  // namespace qls::utils::json
