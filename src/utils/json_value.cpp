#include "utils/json_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "utils/byte_scan.hpp"
#include "utils/text.hpp"

namespace qls::utils::json {

std::optional<std::int64_t> Value::as_int64() const {
  if (!is_integer()) return std::nullopt;
  const std::string& d = integer_text();
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  if (ec != std::errc() || ptr != d.data() + d.size()) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const auto& [key, value] : as_object())
    if (key == name) return &value;
  return nullptr;
}

void Value::set(std::string name, Value value) {
  Object& members = as_object();
  for (auto& [key, existing] : members) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  members.emplace_back(std::move(name), std::move(value));
}

namespace {

// ---------------------------------------------------------------- reading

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

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw JsonParseError(fmt::format("{}: offset {}", what, pos_), pos_);
  }

  void skip_ws() noexcept {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_literal(std::string_view word) noexcept {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Value read_value(std::size_t depth) {
    if (pos_ >= s_.size()) fail("Expecting value");
    switch (s_[pos_]) {
      case '{':
        return read_object(depth + 1);
      case '[':
        return read_array(depth + 1);
      case '"':
        return Value(read_string());
      case 't':
        if (consume_literal("true")) return Value(true);
        break;
      case 'f':
        if (consume_literal("false")) return Value(false);
        break;
      case 'n':
        if (consume_literal("null")) return Value(nullptr);
        break;
      case 'N':
        if (options_.allow_non_finite && consume_literal("NaN"))
          return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (options_.allow_non_finite && consume_literal("Infinity"))
          return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (options_.allow_non_finite && consume_literal("-Infinity"))
          return Value(-std::numeric_limits<double>::infinity());
        return read_number();
      default:
        if (s_[pos_] >= '0' && s_[pos_] <= '9') return read_number();
        break;
    }
    fail("Expecting value");
  }

  Value read_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
      pos_ = start;
      fail("Expecting value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    bool integral = true;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      integral = false;
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        integral = false;
        while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
        pos_ = p;
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (integral) return Value(IntegerText{std::string(text)});
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes an infinity, too small zero, as strtod rounds them.
      const std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      fail("Invalid number");
    }
    return Value(d);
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

  // Reads a string literal, checking it fully; the decoded text goes to `out`
  // unless it is null (an item left as text).
  void scan_string(std::string* out) {
    ++pos_;  // opening quote
    std::size_t run = pos_;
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
        return;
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
    RawArrayItems& raw = *options_.raw_items;
    raw.seen = true;
    raw.spans.clear();
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return;
    }
    do {
      skip_ws();
      const std::size_t start = pos_;
      skip_value(depth);
      raw.spans.push_back({start, pos_ - start});
    } while (more_items(']'));
  }

  // Checks one value as read_value does, without building it.
  void skip_value(std::size_t depth) {
    if (pos_ >= s_.size()) fail("Expecting value");
    switch (s_[pos_]) {
      case '"':
        scan_string(nullptr);
        return;
      case '{':
      case '[': {
        const char close = s_[pos_] == '{' ? '}' : ']';
        if (depth + 1 > options_.max_depth) fail("Nesting too deep");
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == close) {
          ++pos_;
          return;
        }
        do {
          skip_ws();
          if (close == '}') {
            if (pos_ >= s_.size() || s_[pos_] != '"')
              fail("Expecting property name enclosed in double quotes");
            scan_string(nullptr);
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
            ++pos_;
            skip_ws();
          }
          skip_value(depth + 1);
        } while (more_items(close));
        return;
      }
      default:
        read_value(depth);  // scalars: numbers and literals build nothing costly
        return;
    }
  }

  static constexpr std::size_t NO_MATCH = static_cast<std::size_t>(-1);

  std::string_view s_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  // How many names of the raw-array path lead to the object being read;
  // NO_MATCH once off the path.
  std::size_t matched_;
};

// ---------------------------------------------------------------- writing

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += HEX[(v >> 12) & 0xF];
  out += HEX[(v >> 8) & 0xF];
  out += HEX[(v >> 4) & 0xF];
  out += HEX[v & 0xF];
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

  void write(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::null:
        out_ += "null";
        return;
      case Value::Kind::boolean:
        out_ += v.as_bool() ? "true" : "false";
        return;
      case Value::Kind::integer:
        out_ += v.integer_text();
        return;
      case Value::Kind::number:
        write_number(v.as_double());
        return;
      case Value::Kind::string:
        write_string(out_, v.as_string(), options_.ensure_ascii);
        return;
      case Value::Kind::array:
        write_array(v.as_array(), level);
        return;
      case Value::Kind::object:
        write_object(v.as_object(), level);
        return;
    }
  }

 private:
  void write_number(double d) {
    if (std::isfinite(d)) return write_double(out_, d);
    if (!options_.allow_non_finite)
      throw JsonWriteError("Out of range float values are not JSON compliant");
    out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  void newline(int level) {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(*options_.indent * level), ' ');
  }

  void write_array(const Array& items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      newline(level + 1);
      write(items[i], level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void write_object(const Object& members, int level) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    if (options_.sort_keys)
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* a, const Member* b) { return a->first < b->first; });
    out_ += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) out_ += ',';
      newline(level + 1);
      write_string(out_, order[i]->first, options_.ensure_ascii);
      out_ += options_.indent ? ": " : ":";
      write(order[i]->second, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  std::string& out_;
  const WriteOptions& options_;
};

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  return Reader(text, options).read_document();
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t p = i;
      const char32_t cp = next_code_point(text, p);
      const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
      if (cp == 0xFFFD && !(p - i == 3)) throw JsonWriteError("String is not valid UTF-8");
      if (!ensure_ascii) {
        if (surrogate) throw JsonWriteError("String holds a lone surrogate");
        i = p;
        continue;
      }
      out.append(text.substr(run, i - run));
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      i = p;
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        append_u_escape(out, c);
        break;
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

void write_double(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]xx": split sign, digits and decimal exponent.
  std::size_t p = 0;
  const bool negative = sci[0] == '-';
  if (negative) ++p;
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = p; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

void write_to(std::string& out, const Value& value, const WriteOptions& options) {
  Writer(out, options).write(value, 0);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write_to(out, value, options);
  return out;
}

}  // namespace qls::utils::json
