// The value of a YAML document as the YAML 1.1 safe types see it: null,
// booleans, integers of any size (exact decimal text), floats, dates and
// date-times (their text as written), text, sequences and mappings. Aliases
// share the node they name, so a tree may be a directed acyclic graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qls::utils::yaml {

class Node;
using NodePtr = std::shared_ptr<const Node>;
using Entry = std::pair<NodePtr, NodePtr>;

enum class Kind { NULL_VALUE, BOOLEAN, INTEGER, FLOAT, DATE, DATETIME, TEXT, SEQUENCE, MAPPING };

// Where a node starts in the document, 1-based.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

class Node {
 public:
  static NodePtr null_value(Mark mark = {});
  static NodePtr boolean(bool value, Mark mark = {});
  // `decimal` is canonical: optional "-", no leading zeros ("0", "-12").
  static NodePtr integer(std::string decimal, Mark mark = {});
  static NodePtr floating(double value, Mark mark = {});
  // DATE or DATETIME holding the scalar's text as written.
  static NodePtr timestamp(Kind kind, std::string text, Mark mark = {});
  static NodePtr text(std::string value, Mark mark = {});
  static NodePtr sequence(std::vector<NodePtr> items, Mark mark = {});
  // Keys are unique (the caller has resolved repeats); order is kept.
  static NodePtr mapping(std::vector<Entry> entries, Mark mark = {});

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  Mark mark() const noexcept { return mark_; }

  // Accessors for one kind each; calling one on another kind is a contract
  // violation and throws std::logic_error.
  bool as_bool() const;
  const std::string& integer_text() const;  // INTEGER: canonical decimal
  double as_double() const;                 // FLOAT
  const std::string& scalar_text() const;   // TEXT, DATE, DATETIME
  const std::vector<NodePtr>& items() const;
  const std::vector<Entry>& entries() const;

  // INTEGER that fits into 64 bits, else absent (also for other kinds).
  std::optional<std::int64_t> as_int64() const noexcept;
  // MAPPING: the value of the TEXT key equal to `key`, or null when absent.
  const Node* find(std::string_view key) const noexcept;

  // Nodes counted as if every alias were copied (saturating).
  std::uint64_t expanded_size() const noexcept { return expanded_size_; }

 private:
  Node(Kind kind, Mark mark) : kind_(kind), mark_(mark) {}

  Kind kind_;
  Mark mark_;
  bool bool_ = false;
  double double_ = 0;
  std::string text_;
  std::vector<NodePtr> items_;
  std::vector<Entry> entries_;
  std::uint64_t expanded_size_ = 1;
};

// True when two scalar nodes stand for the same mapping key (same kind and
// value); collections are never equal keys.
bool same_key(const Node& a, const Node& b) noexcept;

}  // namespace qls::utils::yaml
