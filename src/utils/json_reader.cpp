// The JSON reader: one walk of the grammar, which builds Values, checks the
// items of an array left as text and leaves their index (utils/json_view.hpp),
// or decodes one string.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "utils/byte_scan.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"
#include "utils/text.hpp"

namespace qls::utils::json {

double number_text_to_double(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes an infinity, too small zero, as strtod rounds them.
    const std::string copy(text);
    d = std::strtod(copy.c_str(), nullptr);
  }
  return d;
}

namespace {

// The largest container sizes seen at each nesting level (up to a bound), per
// thread: the records of a page share their shape, so a container of the
// next record is usually built in one allocation.
struct SizeHints {
  static constexpr std::size_t LEVELS = 16;
  static constexpr std::uint32_t MAX_RESERVED = 64;
  static void record(std::uint32_t* hint, std::size_t size) noexcept {
    if (hint && size > *hint)
      *hint = static_cast<std::uint32_t>(std::min<std::size_t>(size, MAX_RESERVED));
  }
  std::array<std::uint32_t, LEVELS> objects{};
  std::array<std::uint32_t, LEVELS> arrays{};
};

SizeHints& size_hints() noexcept {
  thread_local SizeHints hints;
  return hints;
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options)
      : s_(text),
        options_(options),
        matched_(options.raw_items != nullptr && !options.raw_array_path.empty() ? 0 : NO_MATCH) {}

  Value read_document() {
    skip_ws();
    Value v = read_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    return v;
  }

  // Checks the whole text as read_document does, appending its index to
  // `nodes`; returns its RawArrayItems flags.
  std::uint32_t index_document(std::vector<Node>& nodes) {
    if (s_.size() > Node::MAX_SIZE) fail("Text too large to index");
    nodes_ = &nodes;
    skip_ws();
    const std::size_t start = pos_;
    std::uint32_t flags = index_item(0);
    const std::size_t end = pos_;
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    // Blanks around the value are not part of the compact form either.
    if (start != 0 || end != s_.size()) flags &= ~RawArrayItems::COMPACT;
    return flags;
  }

  // Decodes the string literal at the start of the text into `out`.
  void decode_string(std::string& out) { scan_string(&out); }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw JsonParseError(fmt::format("{}: offset {}", what, pos_), pos_);
  }

  [[noreturn]] void fail_limit() const {
    throw JsonLimitError(fmt::format("Reading the text would take more than {} bytes: offset {}",
                                     options_.max_index_bytes, pos_));
  }

  // Counts one value about to be built against max_index_bytes.
  void note_built_value() {
    built_bytes_ += sizeof(Member);
    if (built_bytes_ > options_.max_index_bytes) fail_limit();
  }

  // Bounds the nodes of the raw items by what max_index_bytes leaves after
  // the values built and the spans so far; called before each item.
  void bound_nodes(const RawArrayItems& raw) {
    if (options_.max_index_bytes == static_cast<std::size_t>(-1)) return;
    const std::size_t used = built_bytes_ + raw.spans.size() * sizeof(RawArrayItems::Span);
    max_nodes_ =
        used >= options_.max_index_bytes ? 0 : (options_.max_index_bytes - used) / sizeof(Node);
    make_node_room();
  }

  // Called when the next pushes (at most two between two calls: a member's
  // name and its value, or a container's first node) could pass node_check_:
  // grows the index itself, never beyond max_nodes_, so that a text that
  // passes the bound is refused before its index is made larger than it.
  void make_node_room() {
    std::vector<Node>& nodes = *nodes_;
    const std::size_t needed = nodes.size() + 2;
    if (needed > max_nodes_) fail_limit();
    if (needed > nodes.capacity())
      nodes.reserve(std::min(std::max(nodes.capacity() * 2, needed), max_nodes_));
    node_check_ = std::min(nodes.capacity(), max_nodes_);
  }

  void skip_ws() noexcept {
    // Most tokens follow each other without a blank.
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return;
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
    // Inside an item being indexed, a blank makes its text other than compact.
    if (pos_ != start) compact_ = false;
  }

  bool consume_literal(std::string_view word) noexcept {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A literal other than a number: its node kind, or absent (pos_ unchanged).
  std::optional<Node::Kind> scan_literal() noexcept {
    switch (s_[pos_]) {
      case 't':
        if (consume_literal("true")) return Node::Kind::boolean_true;
        break;
      case 'f':
        if (consume_literal("false")) return Node::Kind::boolean_false;
        break;
      case 'n':
        if (consume_literal("null")) return Node::Kind::null;
        break;
      case 'N':
        if (options_.allow_non_finite && consume_literal("NaN")) return Node::Kind::number;
        break;
      case 'I':
        if (options_.allow_non_finite && consume_literal("Infinity")) return Node::Kind::number;
        break;
      case '-':
        if (options_.allow_non_finite && consume_literal("-Infinity")) return Node::Kind::number;
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  Value read_value(std::size_t depth) {
    if (pos_ >= s_.size()) fail("Expecting value");
    note_built_value();
    switch (s_[pos_]) {
      case '{':
        return read_object(depth + 1);
      case '[':
        return read_array(depth + 1);
      case '"':
        return Value(read_string());
      default:
        break;
    }
    const std::size_t start = pos_;
    if (const auto literal = scan_literal()) {
      switch (*literal) {
        case Node::Kind::boolean_true:
          return Value(true);
        case Node::Kind::boolean_false:
          return Value(false);
        case Node::Kind::null:
          return Value(nullptr);
        default:
          return Value(number_text_to_double(s_.substr(start, pos_ - start)));
      }
    }
    if (s_[pos_] == '-' || is_digit(s_[pos_])) {
      const bool integral = scan_number();
      const std::string_view text = s_.substr(start, pos_ - start);
      if (integral) return Value(IntegerText{std::string(text)});
      return Value(number_text_to_double(text));
    }
    fail("Expecting value");
  }

  // Moves past a number; true when it has neither fraction nor exponent.
  bool scan_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !is_digit(s_[pos_])) {
      pos_ = start;
      fail("Expecting value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    bool integral = true;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_digit(s_[pos_ + 1])) {
      integral = false;
      ++pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && is_digit(s_[p])) {
        integral = false;
        while (p < s_.size() && is_digit(s_[p])) ++p;
        pos_ = p;
      }
    }
    return integral;
  }

  unsigned read_hex4() {
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= unsigned(c - 'A' + 10);
      else
        fail("Invalid \\uXXXX escape");
    }
    pos_ += 4;
    return v;
  }

  std::string read_string() {
    std::string out;
    scan_string(&out);
    return out;
  }

  // True when the \u escape just read (its four digits end at pos_) is the
  // form the writer gives a control character without a short escape.
  bool is_writer_u_escape(unsigned cp) const noexcept {
    if (cp >= 0x20 || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t')
      return false;
    for (std::size_t i = pos_ - 4; i < pos_; ++i)
      if (s_[i] >= 'A' && s_[i] <= 'F') return false;  // the writer's digits are lower case
    return true;
  }

  // Reads a string literal, checking it fully; the decoded text goes to `out`
  // unless it is null. Returns true when the literal holds an escape; an
  // escape other than the writer's own form makes the item not compact.
  bool scan_string(std::string* out) {
    ++pos_;  // opening quote
    std::size_t run = pos_;
    bool escaped = false;
    const auto flush = [&] {
      if (out) out->append(s_.substr(run, pos_ - run));
    };
    while (true) {
      skip_plain_ascii();
      if (pos_ >= s_.size()) fail("Unterminated string starting at");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return escaped;
      }
      if (c < 0x20) fail("Invalid control character at");
      if (c >= 0x80) {
        std::size_t p = pos_;
        if (!is_valid_utf8_prefix(p)) fail("Invalid UTF-8 in string at");
        pos_ = p;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      flush();
      escaped = true;
      ++pos_;
      if (pos_ >= s_.size()) fail("Unterminated string starting at");
      const char e = s_[pos_++];
      char decoded = 0;
      switch (e) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case '/':
          decoded = '/';
          compact_ = false;
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'u': {
          char32_t cp = read_hex4();
          if (!is_writer_u_escape(cp)) compact_ = false;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            const std::size_t save = pos_;
            pos_ += 2;
            const unsigned low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else
              pos_ = save;
          }
          if (out) append_utf8(*out, cp);  // a lone surrogate keeps its generalised form
          break;
        }
        default:
          --pos_;
          fail("Invalid \\escape");
      }
      if (decoded && out) *out += decoded;
      run = pos_;
    }
  }

  // Moves past the string literal at pos_ when it is printable ASCII without
  // escapes (the common case, checked without leaving this function); else
  // reads it with scan_string. Returns true when it holds an escape.
  bool skip_string() {
    const std::size_t run =
        plain_run_length</*StopAtHigh=*/true>(s_.data() + pos_ + 1, s_.data() + s_.size());
    const std::size_t end = pos_ + 1 + run;
    if (end < s_.size() && s_[end] == '"') {
      pos_ = end + 1;
      return false;
    }
    return scan_string(nullptr);
  }

  // Moves past printable ASCII other than '"' and '\\'.
  void skip_plain_ascii() noexcept {
    pos_ += plain_run_length</*StopAtHigh=*/true>(s_.data() + pos_, s_.data() + s_.size());
  }

  // Checks the multi-byte UTF-8 sequence at `p` and advances `p` past it.
  bool is_valid_utf8_prefix(std::size_t& p) const noexcept {
    const std::size_t start = p;
    const char32_t cp = next_code_point(s_, p);
    if (cp == 0xFFFD && !(p - start == 3 && s_.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // raw surrogates are not UTF-8
    return true;
  }

  Value read_array(std::size_t depth) {
    if (depth > options_.max_depth) fail("Nesting too deep");
    ++pos_;
    skip_ws();
    Array items;
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    std::uint32_t* hint = depth < SizeHints::LEVELS ? &size_hints().arrays[depth] : nullptr;
    if (hint && *hint) items.reserve(*hint);
    const std::size_t saved_match = std::exchange(matched_, NO_MATCH);
    do {
      skip_ws();
      items.push_back(read_value(depth));
    } while (more_items(']'));
    matched_ = saved_match;
    SizeHints::record(hint, items.size());
    return Value(std::move(items));
  }

  // After an item: true when a ',' follows, false at `close`; either is consumed.
  bool more_items(char close) {
    if (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ',' || c == close) {
        ++pos_;
        return c == ',';
      }
    }
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      return true;
    }
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return false;
    }
    fail("Expecting ',' delimiter");
  }

  Value read_object(std::size_t depth) {
    if (depth > options_.max_depth) fail("Nesting too deep");
    ++pos_;
    skip_ws();
    Object members;
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    std::uint32_t* hint = depth < SizeHints::LEVELS ? &size_hints().objects[depth] : nullptr;
    if (hint && *hint) members.reserve(*hint);
    // Large objects index their names so repeated names stay cheap to find.
    std::optional<std::unordered_map<std::string, std::size_t>> index;
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes");
      // The member is built in place; a repeated name moves its value to the
      // first member of that name and drops the new one.
      Member& member = members.emplace_back();
      scan_string(&member.first);
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      member.second = read_member_value(member.first, depth);
      const std::size_t last = members.size() - 1;
      std::optional<std::size_t> existing;
      if (last < 16) {
        for (std::size_t i = 0; i < last; ++i)
          if (members[i].first == member.first) {
            existing = i;
            break;
          }
      } else {
        if (!index) {
          index.emplace();
          for (std::size_t i = 0; i < last; ++i) index->emplace(members[i].first, i);
        }
        if (auto it = index->find(member.first); it != index->end())
          existing = it->second;
        else
          index->emplace(member.first, last);
      }
      if (existing) {
        members[*existing].second = std::move(member.second);
        members.pop_back();
      }
      if (!more_items('}')) break;
    }
    SizeHints::record(hint, members.size());
    return Value(std::move(members));
  }

  // A member's value; on the raw-array path it is followed (and an array at
  // its end left as text), elsewhere the path is left.
  Value read_member_value(const std::string& name, std::size_t depth) {
    if (matched_ == NO_MATCH) return read_value(depth);
    const std::size_t saved = matched_;
    const auto& path = options_.raw_array_path;
    std::size_t next = NO_MATCH;
    if (saved < path.size() && name == path[saved]) next = saved + 1;
    if (next == path.size() && pos_ < s_.size() && s_[pos_] == '[') {
      read_raw_array(depth + 1);
      return Value(Array{});
    }
    matched_ = next;
    Value value = read_value(depth);
    matched_ = saved;
    return value;
  }

  void read_raw_array(std::size_t depth) {
    if (depth > options_.max_depth) fail("Nesting too deep");
    if (s_.size() > Node::MAX_SIZE) fail("Text too large to index");
    RawArrayItems& raw = *options_.raw_items;
    raw.seen = true;
    raw.count = 0;
    raw.spans.clear();
    raw.nodes.clear();
    nodes_ = &raw.nodes;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return;
    }
    do {
      skip_ws();
      const std::size_t start = pos_;
      const auto node = static_cast<std::uint32_t>(raw.nodes.size());
      bound_nodes(raw);
      const std::uint32_t flags = index_item(depth);
      ++raw.count;
      // Items beyond the bound are checked and counted, but their index goes.
      if (raw.spans.size() < options_.max_raw_items)
        raw.spans.push_back({static_cast<std::uint32_t>(start),
                             static_cast<std::uint32_t>(pos_ - start), node, flags});
      else
        raw.nodes.resize(node);
    } while (more_items(']'));
    nodes_ = nullptr;
    max_nodes_ = NO_MATCH;
    node_check_ = NO_MATCH;
  }

  // Checks one value as read_value does and appends its index to nodes_;
  // returns its RawArrayItems flags.
  std::uint32_t index_item(std::size_t depth) {
    compact_ = true;
    repeated_names_ = false;
    escapes_ = false;
    index_value(depth);
    return (compact_ && !repeated_names_ ? RawArrayItems::COMPACT : 0) |
           (repeated_names_ ? RawArrayItems::REPEATED_NAMES : 0) |
           (escapes_ ? 0 : RawArrayItems::NO_ESCAPES);
  }

  void index_value(std::size_t depth) {
    if (pos_ >= s_.size()) fail("Expecting value");
    const std::size_t start = pos_;
    switch (s_[pos_]) {
      case '"':
        return index_string();
      case '{':
      case '[':
        return index_container(depth + 1);
      default:
        break;
    }
    if (const auto literal = scan_literal()) {
      if (*literal == Node::Kind::number) compact_ = false;  // the writer refuses it
      nodes_->push_back(Node::make(*literal, start, pos_ - start));
      return;
    }
    if (s_[pos_] != '-' && !is_digit(s_[pos_])) fail("Expecting value");
    const bool integral = scan_number();
    const std::string_view text = s_.substr(start, pos_ - start);
    if (!integral && compact_) compact_ = is_shortest_double_text(text);
    nodes_->push_back(
        Node::make(integral ? Node::Kind::integer : Node::Kind::number, start, text.size()));
  }

  // The string literal at pos_.
  void index_string() {
    const std::size_t start = pos_;
    const bool escaped = skip_string();
    escapes_ |= escaped;
    nodes_->push_back(Node::make(escaped ? Node::Kind::escaped_string : Node::Kind::string,
                                 start + 1, pos_ - start - 2));
  }

  // Whether the writer gives a number with a fraction or exponent exactly
  // this text.
  static bool is_shortest_double_text(std::string_view text) {
    const double d = number_text_to_double(text);
    if (!std::isfinite(d)) return false;  // out of range: an infinity
    std::string shortest;
    write_double(shortest, d);
    return shortest == text;
  }

  void index_container(std::size_t depth) {
    if (depth > options_.max_depth) fail("Nesting too deep");
    const bool object = s_[pos_] == '{';
    const char close = object ? '}' : ']';
    const std::size_t at = nodes_->size();
    nodes_->push_back({});
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
    } else {
      std::size_t names = 0;
      std::uint64_t name_hashes = 0;
      do {
        if (nodes_->size() + 2 > node_check_) make_node_room();
        skip_ws();
        if (object) index_member_name(at, names++, name_hashes);
        // Most values are strings: read here, without a call.
        if (pos_ < s_.size() && s_[pos_] == '"')
          index_string();
        else
          index_value(depth);
      } while (more_items(close));
    }
    (*nodes_)[at] =
        Node::make(object ? Node::Kind::object : Node::Kind::array, 0, nodes_->size() - at);
  }

  // A member's name and the ':' after it; a name seen before in the same
  // object (whose node is at `object`, `names` names read so far) marks the
  // item. `name_hashes` has a bit set for each of those names (see name_bit):
  // names are compared only when their bits meet.
  void index_member_name(std::size_t object, std::size_t names, std::uint64_t& name_hashes) {
    if (pos_ >= s_.size() || s_[pos_] != '"')
      fail("Expecting property name enclosed in double quotes");
    const std::size_t start = pos_;
    const bool escaped = skip_string();
    escapes_ |= escaped;
    const std::string_view name(s_.data() + start + 1, pos_ - start - 2);
    nodes_->push_back(Node::make(escaped ? Node::Kind::escaped_string : Node::Kind::string,
                                 start + 1, name.size()));
    // Names without escapes are equal exactly when their bytes are; one with
    // an escape, or an object too wide to compare cheaply, sends the item to
    // the full reader.
    if (escaped || names >= MAX_COMPARED_NAMES) {
      repeated_names_ = true;
    } else if (!repeated_names_) {
      const std::uint64_t bit = name_bit(name);
      if ((name_hashes & bit) && name_seen(object, name)) repeated_names_ = true;
      name_hashes |= bit;
    }
    if (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
    } else {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
    }
    skip_ws();
  }

  // Whether an earlier member of the object whose node is at `object` has the
  // name `name` (the last node): the earlier members are complete, so their
  // names are found by stepping over their values.
  bool name_seen(std::size_t object, std::string_view name) const noexcept {
    const Node* const last = nodes_->data() + nodes_->size() - 1;
    for (const Node* key = nodes_->data() + object + 1; key != last;) {
      if (std::string_view(s_.data() + key->offset, key->size()) == name) return true;
      const Node* const value = key + 1;
      const bool container =
          value->kind() == Node::Kind::array || value->kind() == Node::Kind::object;
      key = value + (container ? value->size() : 1);
    }
    return false;
  }

  // One of 64 bits, from the length and the first and last bytes of a name.
  static std::uint64_t name_bit(std::string_view name) noexcept {
    std::uint32_t h = static_cast<std::uint32_t>(name.size()) * 0x9E3779B1U;
    if (!name.empty())
      h ^= static_cast<unsigned char>(name.front()) * 0x85EBCA77U ^
           static_cast<unsigned char>(name.back()) * 0xC2B2AE3DU;
    return std::uint64_t{1} << (h >> 26);
  }

  static constexpr std::size_t NO_MATCH = static_cast<std::size_t>(-1);
  static constexpr std::size_t MAX_COMPARED_NAMES = 64;

  std::string_view s_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  // How many names of the raw-array path lead to the object being read;
  // NO_MATCH once off the path.
  std::size_t matched_;
  // While an item is indexed: where its nodes go, whether its text is still
  // compact, whether it repeats a name, and whether a string holds an escape.
  std::vector<Node>* nodes_ = nullptr;
  // Bounds of max_index_bytes: what the values built take, and how many
  // nodes the item being indexed may grow `nodes_` to.
  std::size_t built_bytes_ = 0;
  std::size_t max_nodes_ = NO_MATCH;
  std::size_t node_check_ = NO_MATCH;
  bool compact_ = true;
  bool repeated_names_ = false;
  bool escapes_ = false;
};

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  return Reader(text, options).read_document();
}

std::uint32_t index_text(std::string_view text, std::vector<Node>& nodes) {
  const ParseOptions options;
  return Reader(text, options).index_document(nodes);
}

void decode_string(std::string& out, std::string_view literal) {
  const ParseOptions options;
  Reader(literal, options).decode_string(out);
}

}  // namespace qls::utils::json
