/*
 * Reads a JSON text through a flat array of nodes, in which a member name is followed by its value
 * and a container's size() counts its own node and all below it. Document::parse() fills that
 * array, going through a Value when a name repeats, and a View then walks it, borrowing both text
 * and nodes.
 */
#include "utils/json_view.hpp"

#include <cstring>

namespace qls::utils::json {

Value::Kind View::kind() const noexcept {
  switch (node_->kind()) {
    case Node::Kind::null:
      return Value::Kind::null;
    case Node::Kind::boolean_false:
    case Node::Kind::boolean_true:
      return Value::Kind::boolean;
    case Node::Kind::integer:
      return Value::Kind::integer;
    case Node::Kind::number:
      return Value::Kind::number;
    case Node::Kind::string:
    case Node::Kind::escaped_string:
      return Value::Kind::string;
    case Node::Kind::array:
      return Value::Kind::array;
    case Node::Kind::object:
      break;
  }
  return Value::Kind::object;
}

double View::as_double() const { return number_text_to_double(raw()); }

std::string_view View::string(std::string& scratch) const {
  if (!has_escapes()) return raw();
  scratch.clear();
  // The node covers only the bytes between the quotes, so the literal starts one byte earlier and
  // is two longer: offset 5 and size 4 give bytes 4 to 9.
  decode_string(scratch, std::string_view(text_ + node_->offset - 1, node_->size() + 2));
  return scratch;
}

View View::find(std::string_view name) const {
  if (!is_object()) return {};
  const Node* const end = node_ + node_->size();
  for (const Node* key = node_ + 1; key != end;) {
    const Node* const value = key + 1;
    const std::string_view raw(text_ + key->offset, key->size());
    // Record names are short: the length and first byte rule most out.
    if (key->kind() == Node::Kind::escaped_string) {
      if (View(text_, key).string() == name) return View(text_, value);
    } else if (raw.size() == name.size() && (name.empty() || raw[0] == name[0]) &&
               std::memcmp(raw.data(), name.data(), name.size()) == 0) {
      return View(text_, value);
    }
    // Jumps over nested nodes: in {"a":[1,2],"b":3} name "a" is node 1, its array node 2 with size
    // 3, so the next name is node 5.
    key = value + subtree(value);
  }
  return {};
}

Document Document::parse(std::string_view text) {
  Document document;
  if (index_text(text, document.nodes_) & RawArrayItems::REPEATED_NAMES)
    return of(json::parse(text));
  document.text_ = text;
  return document;
}

Document Document::of(const Value& value) {
  Document document;
  // Escaping everything outside ASCII keeps a lone surrogate readable; the
  // text reads back to the same value, names and all.
  document.text_ = write(value, {.ensure_ascii = true, .allow_non_finite = true});
  index_text(document.text_, document.nodes_);
  return document;
}

}  // namespace qls::utils::json
