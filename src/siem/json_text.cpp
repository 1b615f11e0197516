/*
 * Two directions of one task: writing a parsed JSON value as compact text, and telling whether a
 * received text already has that form, so that a caller can copy it instead of parsing and writing
 * it again. The writer recurses through the value and appends to the caller's string, handing
 * texts that are not plain ASCII and all doubles to the utils::json writers. The check moves one
 * pointer over the text, recursing through arrays and objects, and gives up at the first
 * difference. Both sides must agree on escapes, number forms and separators: a change to what is
 * written needs the same change in the check.
 */
#include "siem/json_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "utils/byte_scan.hpp"

namespace qls::siem {
namespace {

using utils::json::Array;
using utils::json::Member;
using utils::json::Object;
using utils::json::Value;

// Printable ASCII without quote or backslash: the string goes out unchanged.
bool is_plain_text(std::string_view text) {
  // Bytes from 0x80 up end the run as well, so text beyond ASCII goes to the library writer, which
  // refuses what is not valid UTF-8.
  return utils::plain_run_length</*StopAtHigh=*/true>(text.data(), text.data() + text.size()) ==
         text.size();
}

void append_string(std::string& out, const std::string& text) {
  if (!is_plain_text(text)) return utils::json::write_string(out, text);
  out += '"';
  out += text;
  out += '"';
}

class CompactWriter {
 public:
  CompactWriter(std::string& out, bool sort_keys) : out_(out), sort_keys_(sort_keys) {}

  void write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::null:
        out_.append("null", 4);
        return;
      case Value::Kind::boolean:
        if (v.as_bool())
          out_.append("true", 4);
        else
          out_.append("false", 5);
        return;
      case Value::Kind::integer:
        // The integer's own text is appended without passing through a double, so long integers
        // lose no digits.
        out_ += v.integer_text();
        return;
      case Value::Kind::number: {
        const double d = v.as_double();
        // The library writer refuses a non-finite number with its own error.
        if (!std::isfinite(d)) return utils::json::write_to(out_, v);
        return utils::json::write_double(out_, d);
      }
      case Value::Kind::string:
        return append_string(out_, v.as_string());
      case Value::Kind::array:
        return write_array(v.as_array());
      case Value::Kind::object:
        return write_object(v.as_object());
    }
  }

 private:
  void write_array(const Array& items) {
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      write(item);
    }
    out_ += ']';
  }

  void write_member(const Member& member, bool first) {
    if (!first) out_ += ',';
    append_string(out_, member.first);
    out_ += ':';
    write(member.second);
  }

  void write_object(const Object& members) {
    out_ += '{';
    if (!sort_keys_) {
      bool first = true;
      for (const auto& member : members) {
        write_member(member, first);
        first = false;
      }
    } else if (members.size() <= SMALL_OBJECT) {
      // Insertion sort keeps equal names in document order, as a stable
      // sort does.
      std::array<const Member*, SMALL_OBJECT> order;
      std::size_t count = 0;
      for (const auto& member : members) {
        // Opens a slot at the end, then moves greater names up by one. With "b" placed and "a"
        // arriving, `at` starts at 1, "b" moves to slot 1 and "a" lands in slot 0.
        std::size_t at = count++;
        for (; at > 0 && member.first < order[at - 1]->first; --at) order[at] = order[at - 1];
        order[at] = &member;
      }
      // Bounded by `count`, not by the array's size: the slots after it were never set.
      for (std::size_t i = 0; i < count; ++i) write_member(*order[i], i == 0);
    } else {
      std::vector<const Member*> order;
      order.reserve(members.size());
      for (const auto& member : members) order.push_back(&member);
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* a, const Member* b) { return a->first < b->first; });
      for (std::size_t i = 0; i < order.size(); ++i) write_member(*order[i], i == 0);
    }
    out_ += '}';
  }

  // Up to this many members are sorted in an array on the stack; each nested object being written
  // holds its own array.
  static constexpr std::size_t SMALL_OBJECT = 16;

  std::string& out_;
  const bool sort_keys_;
};

}  // namespace

void write_json_text(std::string& out, const Value& value, bool sort_keys) {
  CompactWriter(out, sort_keys).write(value);
}

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks a JSON text that the reader accepted and stops at the first token the
// compact writer would not have written the same way.
class CompactTextCheck {
 public:
  // A check that failed leaves its names in the per-thread list, as views into a text that may be
  // gone, so the list is emptied before anything reads it. For the same reason two checks must not
  // be in progress on one thread at once.
  CompactTextCheck(std::string_view text, std::span<const std::string_view> wanted,
                   std::vector<MemberText>& picked)
      : p_(text.data()),
        end_(text.data() + text.size()),
        wanted_(wanted),
        picked_(picked),
        names_(seen_names()) {
    picked_.clear();
    names_.clear();
  }

  // The pointer must also have reached the end: "1 " holds a valid number but fails for the blank
  // after it.
  bool run() { return value(0) && p_ == end_; }

 private:
  // Deeper or wider texts are left to the full reader; records are far below.
  static constexpr std::size_t MAX_DEPTH = 64;
  // Each new name is compared with all earlier ones of its object, so this bounds that work to 64
  // * 63 / 2 = 2016 comparisons. The 65th member gives false.
  static constexpr std::size_t MAX_MEMBERS = 64;

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // A blank, or a ']' after a trailing comma as in "[1,]", also ends up here and fails for
        // want of a digit.
        return number();
    }
  }

  bool literal(std::string_view word) {
    // The length is tested first so that memcmp never reads past the end. What follows the word is
    // left to the caller, which accepts only a separator, a closing bracket or the end.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool array(std::size_t depth) {
    if (depth >= MAX_DEPTH) return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1) || p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(std::size_t depth) {
    if (depth >= MAX_DEPTH) return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // The open objects share one list, and this index marks where this object's names begin. In
    // {"a":{"a":1}} the inner object starts at 1, so its "a" is not compared with the outer one.
    // An index stays valid when the list grows.
    const std::size_t first = names_.size();
    for (;;) {
      const char* name_start = p_;
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      // Both names are in the one form the writer gives a text, so equal
      // names have equal bytes.
      const std::string_view name(name_start + 1, static_cast<std::size_t>(p_ - name_start - 2));
      if (names_.size() - first >= MAX_MEMBERS) return false;
      for (std::size_t i = first; i < names_.size(); ++i)
        if (names_[i] == name) return false;
      // Added before the value is read, so that objects inside the value place their names above
      // it.
      names_.push_back(name);
      if (p_ == end_ || *p_ != ':') return false;
      const char* value_start = ++p_;
      if (!value(depth + 1) || p_ == end_) return false;
      // Only an object that is the whole text has depth 0; objects inside an array text start at
      // depth 1 and are never picked.
      if (depth == 0)
        pick(name, std::string_view(value_start, static_cast<std::size_t>(p_ - value_start)));
      const char c = *p_++;
      if (c == '}') {
        // Drops this object's names, so the enclosing object again sees only its own.
        names_.resize(first);
        return true;
      }
      if (c != ',') return false;
    }
  }

  // Names are compared in their escaped form. The views point into the checked text, so `picked`
  // is usable only as long as that text lives.
  void pick(std::string_view name, std::string_view value) {
    for (const auto wanted : wanted_)
      if (wanted == name) {
        picked_.push_back({name, value});
        return;
      }
  }

  // Plain bytes (UTF-8 included) go out as they are; of the escapes only the
  // writer's own forms match.
  bool string() {
    ++p_;
    for (;;) {
      p_ += utils::plain_run_length</*StopAtHigh=*/false>(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // A raw control character is refused, since the writer would have escaped it.
      if (c < 0x20) return false;
      if (c != '\\') {
        // Any other byte the scan stopped at stands for itself; stepping over it keeps the loop
        // moving.
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p_ += 2;
          continue;
        case 'u': {
          if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
          const char high = p_[4];
          const char low = p_[5];
          if (high != '0' && high != '1') return false;
          int digit = 0;
          if (is_digit(low))
            digit = low - '0';
          else if (low >= 'a' && low <= 'f')
            digit = low - 'a' + 10;
          else
            return false;
          const int code = (high - '0') * 16 + digit;
          // These five have their short escapes.
          if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D)
            return false;
          p_ += 6;
          continue;
        }
        default:
          return false;
      }
    }
  }

  // Integers are written with the digits received; other numbers must
  // already be in the writer's shortest form.
  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;  // NaN, Infinity, -Infinity
    while (p_ != end_ && is_digit(*p_)) ++p_;
    // No fraction or exponent follows, so the digits stand as received, whatever their length;
    // "-0" passes too.
    if (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) return true;
    while (p_ != end_ &&
           (is_digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-'))
      ++p_;
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    // The scan above takes any mix of these characters, so the conversion must use all of them. A
    // value out of range, such as 1e999, fails here as well.
    if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
    std::string shortest;
    utils::json::write_double(shortest, d);
    // "1.50" reads as 1.5, is written back as "1.5" and so gives false, while "1.5" passes.
    return shortest == std::string_view(start, static_cast<std::size_t>(p_ - start));
  }

  // Kept per thread so that its room is reused from record to record.
  static std::vector<std::string_view>& seen_names() {
    thread_local std::vector<std::string_view> names;
    return names;
  }

  const char* p_;
  const char* const end_;
  std::span<const std::string_view> wanted_;
  std::vector<MemberText>& picked_;
  // Names of the members seen so far in each open object, outermost first.
  std::vector<std::string_view>& names_;
};

}  // namespace

bool is_compact_json_text(std::string_view text, std::span<const std::string_view> names,
                          std::vector<MemberText>& picked) {
  // An empty text gives false. On a later failure `picked` may already hold some members, so it
  // counts only after true.
  return CompactTextCheck(text, names, picked).run();
}

}  // namespace qls::siem
