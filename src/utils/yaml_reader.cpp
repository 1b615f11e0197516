/*
 * Reads a single YAML document into a tree of nodes, using libyaml for the syntax. The text is
 * checked as UTF-8, then libyaml's events are pulled one by one; scalars and aliases become nodes
 * at once, while collections stay on a stack of open frames until their end event. Every finished
 * node goes to the innermost open frame or, when none is open, becomes the root. Merge keys and
 * repeated keys are settled when a mapping closes, and aliases share the node they name, within a
 * limit on their total expansion.
 */
#include "utils/yaml_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/fd.hpp"
#include "utils/text.hpp"
#include "utils/yaml_scalar.hpp"

namespace qls::utils::yaml {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view NON_SPECIFIC_TAG = "!";
constexpr std::string_view SEQ_TAG = "tag:yaml.org,2002:seq";
constexpr std::string_view MAP_TAG = "tag:yaml.org,2002:map";

// Owns the libyaml parser. The input is handed over as a pointer and not copied, so the text must
// outlive this object.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // Fixed here so that libyaml does not guess the encoding from the first bytes.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  yaml_parser_t* get() noexcept { return &parser_; }

 private:
  yaml_parser_t parser_{};
};

// Holds one libyaml event at a time and frees it before the next is fetched. Tags, anchors and
// scalar texts point into that event, so whatever is needed later has to be copied first.
class Event {
 public:
  Event() = default;
  ~Event() { clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fetches the next event; false when the parser failed.
  bool next(yaml_parser_t* parser) {
    clear();
    if (!yaml_parser_parse(parser, &event_)) return false;
    filled_ = true;
    return true;
  }
  const yaml_event_t& operator*() const noexcept { return event_; }
  const yaml_event_t* operator->() const noexcept { return &event_; }

 private:
  void clear() noexcept {
    // Only an event that was delivered is released; after a failed parse there is nothing to
    // delete.
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }
  yaml_event_t event_{};
  bool filled_ = false;
};

// libyaml counts lines and columns from 0.
Mark to_mark(const yaml_mark_t& m) noexcept { return Mark{m.line + 1, m.column + 1}; }

std::string at(Mark m) { return fmt::format("at line {}, column {}", m.line, m.column); }

std::string_view c_text(const yaml_char_t* s) {
  // An absent tag or anchor comes as a null pointer and reads as empty text.
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Line and column (1-based, column in code points) of a byte offset.
Mark mark_of_offset(std::string_view text, std::size_t offset) {
  Mark m{1, 1};
  std::size_t pos = 0;
  while (pos < offset && pos < text.size()) {
    const char c = text[pos];
    if (c == '\n' || (c == '\r' && (pos + 1 >= text.size() || text[pos + 1] != '\n'))) {
      ++m.line;
      m.column = 1;
      ++pos;
      continue;
    }
    next_code_point(text, pos);
    // The CR of a CR LF pair takes up no column.
    if (c != '\r') ++m.column;
  }
  return m;
}

std::string describe_parser_error(const yaml_parser_t& p, std::string_view text) {
  const std::string problem = p.problem ? p.problem : "unknown YAML error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory while parsing YAML";
    case YAML_READER_ERROR:
      // Reader errors carry a byte offset instead of a mark, so the position is worked out from
      // the text.
      return fmt::format("{} {}", problem, at(mark_of_offset(text, p.problem_offset)));
    default:
      break;
  }
  std::string out;
  // The context says what was being parsed and where that began; it goes in front of the problem
  // itself.
  if (p.context) out = fmt::format("{} {}: ", p.context, at(to_mark(p.context_mark)));
  return out + fmt::format("{} {}", problem, at(to_mark(p.problem_mark)));
}

[[noreturn]] void fail(const std::string& problem, Mark mark) {
  throw YamlError(fmt::format("{} {}", problem, at(mark)));
}

// Identity of a scalar used as a mapping key; collections have none.
std::optional<std::string> key_signature(const Node& key) {
  // The leading letter keeps the kinds apart: integer 1 gives "i1" and text "1" gives "s1". Two
  // keys get equal signatures just when same_key() holds for them, so a change to one needs the
  // same change in the other.
  switch (key.kind()) {
    case Kind::NULL_VALUE:
      return std::string("n");
    case Kind::BOOLEAN:
      return key.as_bool() ? std::string("b1") : std::string("b0");
    case Kind::INTEGER:
      return "i" + key.integer_text();
    case Kind::FLOAT: {
      const double d = key.as_double();
      if (d != d) return std::nullopt;  // NaN equals nothing, itself included
      // -0.0 equals 0.0 but would be printed with its sign, so both are folded into one form.
      return fmt::format("f{}", d == 0 ? 0.0 : d);
    }
    case Kind::DATE:
      return "d" + key.scalar_text();
    case Kind::DATETIME:
      return "t" + key.scalar_text();
    case Kind::TEXT:
      return "s" + key.scalar_text();
    case Kind::SEQUENCE:
    case Kind::MAPPING:
      return std::nullopt;
  }
  return std::nullopt;
}

// A collection whose end has not been read yet. For a mapping, an even number of items means that
// the next node is a key, and `merge_keys` gets one entry per key.
struct Frame {
  bool is_mapping = false;
  Mark mark;
  // A copy, since the start event that held the name is gone by the time the collection ends.
  std::string anchor;
  std::vector<NodePtr> items;    // mappings: key, value, key, value ...
  std::vector<bool> merge_keys;  // mappings: per pair, whether the key was "<<"
};

// Turns the event stream into a tree. An instance serves a single run(), as the root, the anchors
// and the expansion count are never reset.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  NodePtr run() {
    Parser parser(text_);
    Event event;
    std::size_t documents = 0;
    for (;;) {
      if (!event.next(parser.get())) throw YamlError(describe_parser_error(*parser.get(), text_));
      const Mark mark = to_mark(event->start_mark);
      switch (event->type) {
        case YAML_STREAM_END_EVENT:
          // A stream without any document leaves no root and reads as an empty mapping.
          return root_ ? root_ : Node::mapping({});
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            fail("expected a single document in the stream, but found another document", mark);
          break;
        case YAML_SCALAR_EVENT:
          on_scalar(*event, mark);
          break;
        case YAML_ALIAS_EVENT:
          on_alias(c_text(event->data.alias.anchor), mark);
          break;
        case YAML_SEQUENCE_START_EVENT:
          on_collection_start(false, c_text(event->data.sequence_start.tag),
                              c_text(event->data.sequence_start.anchor), mark);
          break;
        case YAML_MAPPING_START_EVENT:
          on_collection_start(true, c_text(event->data.mapping_start.tag),
                              c_text(event->data.mapping_start.anchor), mark);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          on_collection_end();
          break;
        default:
          break;
      }
    }
  }

 private:
  bool at_key_position() const noexcept {
    return !stack_.empty() && stack_.back().is_mapping && stack_.back().items.size() % 2 == 0;
  }

  void on_scalar(const yaml_event_t& e, Mark mark) {
    const auto& s = e.data.scalar;
    // Built with the length libyaml gives, as a scalar may contain NUL characters.
    const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    const std::string_view tag = c_text(s.tag);
    NodePtr node;
    bool merge = false;
    // Only plain scalars without a tag are resolved by their look: 12 goes to the resolver, while
    // a quoted "12" or ! 12 stays text.
    if (!s.tag && s.style == YAML_PLAIN_SCALAR_STYLE) {
      // A "<<" merges only as a plain key. Quoted it is an ordinary text key, and as a value it is
      // resolved like other plain scalars.
      if (is_merge_key(value) && at_key_position()) {
        merge = true;
        node = Node::text(std::string(value), mark);
      } else {
        try {
          node = resolve_plain_scalar(value, mark);
        } catch (const ScalarError& err) {
          fail(err.what(), mark);
        }
      }
    } else if (!s.tag || tag == NON_SPECIFIC_TAG) {
      node = Node::text(std::string(value), mark);
    } else {
      try {
        node = construct_tagged_scalar(tag, value, mark);
      } catch (const ScalarError& err) {
        fail(err.what(), mark);
      }
    }
    // Must come before add(), which takes the node away.
    define_anchor(c_text(s.anchor), node);
    add(std::move(node), mark, merge);
  }

  void on_alias(std::string_view anchor, Mark mark) {
    const auto it = anchors_.find(std::string(anchor));
    if (it == anchors_.end()) {
      // An anchor on a collection is entered only when the collection ends. A name not yet known
      // but carried by an open frame therefore means that the collection would contain itself.
      for (const auto& f : stack_)
        if (f.anchor == anchor) fail(fmt::format("found recursive alias '{}'", anchor), mark);
      fail(fmt::format("found undefined alias '{}'", anchor), mark);
    }
    // Sharing keeps memory small, but a visitor walks each alias in full. The sum runs over the
    // whole document: ten aliases to a list of ten scalars (size 11) add 110. An alias used for
    // merging counts too.
    expansion_ += it->second->expanded_size();
    if (expansion_ > MAX_ALIAS_EXPANSION)
      fail(fmt::format("aliases expand to more than {} nodes", MAX_ALIAS_EXPANSION), mark);
    add(it->second, mark, false);
  }

  void on_collection_start(bool is_mapping, std::string_view tag, std::string_view anchor,
                           Mark mark) {
    const std::string_view expected = is_mapping ? MAP_TAG : SEQ_TAG;
    if (!tag.empty() && tag != NON_SPECIFIC_TAG && tag != expected)
      fail(fmt::format("could not determine a constructor for the tag '{}'", tag), mark);
    // Checked before the push, so the stack never holds more than the permitted number of open
    // collections.
    if (stack_.size() >= MAX_NESTING_DEPTH)
      fail(fmt::format("collections are nested deeper than {} levels", MAX_NESTING_DEPTH), mark);
    // Refused at the start, so the contents of such a key are not read first.
    if (at_key_position()) fail("found unhashable key", mark);
    stack_.push_back(Frame{is_mapping, mark, std::string(anchor), {}, {}});
  }

  void on_collection_end() {
    Frame frame = std::move(stack_.back());
    // Popped before add() is called, so that the node lands in its parent and not in itself.
    stack_.pop_back();
    NodePtr node = frame.is_mapping ? build_mapping(frame)
                                    : Node::sequence(std::move(frame.items), frame.mark);
    define_anchor(frame.anchor, node);
    add(std::move(node), frame.mark, false);
  }

  // Lines up the merged entries first and the mapping's own after them, then lets later values
  // replace earlier ones. Own keys thus win wherever the "<<" stands: with base {a: 1, b: 2}, the
  // mapping {b: 3, <<: *base, c: 4} becomes {a: 1, b: 3, c: 4}.
  NodePtr build_mapping(Frame& frame) {
    std::vector<Entry> merged;
    std::vector<Entry> own;
    for (std::size_t i = 0; i + 1 < frame.items.size(); i += 2) {
      const NodePtr& key = frame.items[i];
      const NodePtr& value = frame.items[i + 1];
      if (!frame.merge_keys[i / 2]) {
        own.emplace_back(key, value);
        continue;
      }
      if (value->is(Kind::MAPPING)) {
        // Copies pairs of shared pointers, so the source mapping is left untouched by the moves
        // below.
        merged.insert(merged.end(), value->entries().begin(), value->entries().end());
      } else if (value->is(Kind::SEQUENCE)) {
        // Earlier mappings of the list win, so they are inserted last.
        for (const auto& item : value->items())
          if (!item->is(Kind::MAPPING))
            fail("expected a mapping for merging, but found another kind of value", item->mark());
        // For [{a: 1}, {a: 2}] the second mapping goes in first and is then overridden, leaving a:
        // 1.
        for (auto it = value->items().rbegin(); it != value->items().rend(); ++it)
          merged.insert(merged.end(), (*it)->entries().begin(), (*it)->entries().end());
      } else {
        fail("expected a mapping or list of mappings for merging", value->mark());
      }
    }
    merged.insert(merged.end(), own.begin(), own.end());

    std::vector<Entry> entries;
    // Maps a key's signature to its index in `entries`.
    std::unordered_map<std::string, std::size_t> positions;
    for (auto& entry : merged) {
      const auto signature = key_signature(*entry.first);
      if (signature) {
        const auto [it, inserted] = positions.emplace(*signature, entries.size());
        if (!inserted) {
          // The key keeps the place of its first appearance and takes the latest value. Keys
          // without a signature, such as NaN, are never matched and are all kept.
          entries[it->second].second = std::move(entry.second);
          continue;
        }
      }
      entries.push_back(std::move(entry));
    }
    return Node::mapping(std::move(entries), frame.mark);
  }

  void define_anchor(std::string_view anchor, const NodePtr& node) {
    // A name defined again points to the new node from here on; aliases already resolved keep the
    // old one.
    if (!anchor.empty()) anchors_[std::string(anchor)] = node;
  }

  void add(NodePtr node, Mark mark, bool merge_key) {
    if (stack_.empty()) {
      // A document that is only a null value counts as an empty mapping.
      root_ = node->is(Kind::NULL_VALUE) ? Node::mapping({}, node->mark()) : std::move(node);
      return;
    }
    Frame& top = stack_.back();
    if (top.is_mapping && top.items.size() % 2 == 0) {
      // Collections written in place were refused at their start; this catches an alias that
      // brings one in as a key.
      if (node->is(Kind::SEQUENCE) || node->is(Kind::MAPPING)) fail("found unhashable key", mark);
      top.merge_keys.push_back(merge_key);
    }
    top.items.push_back(std::move(node));
  }

  std::string_view text_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, NodePtr> anchors_;
  std::uint64_t expansion_ = 0;
  NodePtr root_;
};

// Meant for text that is_valid_utf8() has refused; for valid text it returns the size.
std::size_t first_invalid_utf8_offset(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // U+FFFD may also be written in the text as EF BF BD, which is valid and must not be reported.
    if (cp == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") return start;
    // next_code_point() decodes surrogates, but is_valid_utf8() rejects them, so they count as
    // invalid here too.
    if (cp >= 0xD800 && cp <= 0xDFFF) return start;
  }
  return text.size();
}

}  // namespace

// Strips one leading BOM, then validates before libyaml sees the text, so bad bytes raise
// TextDecodeError and not YamlError.
NodePtr parse_yaml(std::string_view text) {
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  if (!is_valid_utf8(text))
    throw TextDecodeError(fmt::format("text is not valid UTF-8: invalid byte at offset {}",
                                      first_invalid_utf8_offset(text)));
  return TreeBuilder(text).run();
}

NodePtr read_yaml_file(const std::filesystem::path& path) {
  // Takes the code from errno when called, so it has to be used before another call can change
  // errno.
  const auto error = [&](const char* what) {
    return std::filesystem::filesystem_error(what, path,
                                             std::error_code(errno, std::generic_category()));
  };
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) throw error("cannot open file");
  std::string content;
  if (const int read_error = read_all(fd.get(), content)) {
    // read_all() returns its error code, and `error` looks for it in errno.
    errno = read_error;
    throw error("cannot read file");
  }
  // `content` ends with this function; the nodes hold their own strings, so the tree can outlive
  // it.
  return parse_yaml(content);
}

}  // namespace qls::utils::yaml
