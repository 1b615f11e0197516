/*
 * Builds immutable tree nodes and gives checked access to their contents. Each factory fills in a
 * fresh node and hands it out as a pointer to const, so nodes can be shared between parents
 * without copying. Children must exist before their parent, which lets a collection add up its
 * expanded size from theirs once, when it is made. Accessors check the kind and throw on a
 * mismatch, while as_int64() and find() answer with an absent result.
 */
#include "utils/yaml_node.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qls::utils::yaml {

namespace {

// Compares against max - b because a + b itself would wrap around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

}  // namespace

NodePtr Node::null_value(Mark mark) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Node>(new Node(Kind::NULL_VALUE, mark));
}

NodePtr Node::boolean(bool value, Mark mark) {
  auto n = std::shared_ptr<Node>(new Node(Kind::BOOLEAN, mark));
  n->bool_ = value;
  return n;
}

NodePtr Node::integer(std::string decimal, Mark mark) {
  auto n = std::shared_ptr<Node>(new Node(Kind::INTEGER, mark));
  n->text_ = std::move(decimal);
  return n;
}

NodePtr Node::floating(double value, Mark mark) {
  auto n = std::shared_ptr<Node>(new Node(Kind::FLOAT, mark));
  n->double_ = value;
  return n;
}

NodePtr Node::timestamp(Kind kind, std::string text, Mark mark) {
  // Only these two kinds share the text form; another kind is a caller's error and throws
  // std::logic_error.
  require(kind == Kind::DATE || kind == Kind::DATETIME, "timestamp kind");
  auto n = std::shared_ptr<Node>(new Node(kind, mark));
  n->text_ = std::move(text);
  return n;
}

NodePtr Node::text(std::string value, Mark mark) {
  auto n = std::shared_ptr<Node>(new Node(Kind::TEXT, mark));
  n->text_ = std::move(value);
  return n;
}

// The size starts at 1 for the node itself: a list of two scalars has 1 + 1 + 1 = 3. Items must
// not be null, and they are read before the vector is moved into the node.
NodePtr Node::sequence(std::vector<NodePtr> items, Mark mark) {
  auto n = std::shared_ptr<Node>(new Node(Kind::SEQUENCE, mark));
  for (const auto& item : items)
    n->expanded_size_ = saturating_add(n->expanded_size_, item->expanded_size_);
  n->items_ = std::move(items);
  return n;
}

NodePtr Node::mapping(std::vector<Entry> entries, Mark mark) {
  auto n = std::shared_ptr<Node>(new Node(Kind::MAPPING, mark));
  // Keys count as well as values: one text key with a list of two scalars gives 1 + 1 + 3 = 5.
  for (const auto& [k, v] : entries) {
    n->expanded_size_ = saturating_add(n->expanded_size_, k->expanded_size_);
    n->expanded_size_ = saturating_add(n->expanded_size_, v->expanded_size_);
  }
  n->entries_ = std::move(entries);
  return n;
}

bool Node::as_bool() const {
  require(kind_ == Kind::BOOLEAN, "YAML node is not a boolean");
  return bool_;
}

const std::string& Node::integer_text() const {
  require(kind_ == Kind::INTEGER, "YAML node is not an integer");
  return text_;
}

double Node::as_double() const {
  require(kind_ == Kind::FLOAT, "YAML node is not a float");
  return double_;
}

const std::string& Node::scalar_text() const {
  require(kind_ == Kind::TEXT || kind_ == Kind::DATE || kind_ == Kind::DATETIME,
          "YAML node holds no text");
  return text_;
}

const std::vector<NodePtr>& Node::items() const {
  require(kind_ == Kind::SEQUENCE, "YAML node is not a sequence");
  return items_;
}

const std::vector<Entry>& Node::entries() const {
  require(kind_ == Kind::MAPPING, "YAML node is not a mapping");
  return entries_;
}

std::optional<std::int64_t> Node::as_int64() const noexcept {
  if (kind_ != Kind::INTEGER) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text_.data() + text_.size();
  const auto [ptr, ec] = std::from_chars(text_.data(), end, value);
  // A number out of range sets `ec`, so 9223372036854775808 is absent; the second test refuses
  // text with anything left after the digits.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Searches linearly and skips keys of other kinds: the integer key 1 is not found as "1". The
// pointer returned does not own the value, so the tree must be kept alive while it is used.
const Node* Node::find(std::string_view key) const noexcept {
  if (kind_ != Kind::MAPPING) return nullptr;
  for (const auto& [k, v] : entries_)
    if (k->kind_ == Kind::TEXT && k->text_ == key) return v.get();
  return nullptr;
}

// The kinds are compared first, so no accessor below can throw out of this noexcept function.
bool same_key(const Node& a, const Node& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::NULL_VALUE:
      return true;
    case Kind::BOOLEAN:
      return a.as_bool() == b.as_bool();
    case Kind::INTEGER:
      // Comparing texts is enough because integers are held in canonical decimal form.
      return a.integer_text() == b.integer_text();
    case Kind::FLOAT:
      // NaN keys never compare equal, as in any hash map keyed by floats.
      return a.as_double() == b.as_double();
    case Kind::DATE:
    case Kind::DATETIME:
    case Kind::TEXT:
      return a.scalar_text() == b.scalar_text();
    case Kind::SEQUENCE:
    case Kind::MAPPING:
      return false;
  }
  return false;
}

}  // namespace qls::utils::yaml
