/*
 * Looks up and changes members of JSON values and turns a value tree into text. Serialising starts
 * in write or write_to, which hand the root to a Writer. The Writer recurses through arrays and
 * objects, passing the nesting level down and appending to one shared output string. Strings and
 * member names go through write_string, finite doubles through write_double, and both can also be
 * called alone. An exception leaves whatever was already appended in the output string.
 */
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

// The whole text must be consumed for a result. An integer beyond the range, such as
// 9223372036854775808, makes from_chars report an error and so gives nullopt rather than a clipped
// value.
std::optional<std::int64_t> Value::as_int64() const {
  if (!is_integer()) return std::nullopt;
  const std::string& d = integer_text();
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  if (ec != std::errc() || ptr != d.data() + d.size()) return std::nullopt;
  return out;
}

// Scans linearly and returns a pointer into the object's own vector, so adding a member afterwards
// may leave that pointer dangling.
const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const auto& [key, value] : as_object())
    if (key == name) return &value;
  return nullptr;
}

void Value::set(std::string name, Value value) {
  Object& members = as_object();
  // Only the first match is replaced; should an object built by hand repeat the name, later
  // entries stay.
  for (auto& [key, existing] : members) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  members.emplace_back(std::move(name), std::move(value));
}

namespace {

// ---------------------------------------------------------------- writing

constexpr char HEX[] = "0123456789abcdef";

// Writes the low 16 bits as four hex digits and drops anything higher, so callers must split
// larger code points into surrogates first.
void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += HEX[(v >> 12) & 0xF];
  out += HEX[(v >> 8) & 0xF];
  out += HEX[(v >> 4) & 0xF];
  out += HEX[v & 0xF];
}

// Keeps references to the output string and the options, so both must outlive it.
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
    // An indent of 0 still breaks lines, without blanks; only an absent indent keeps everything on
    // one line. With indent 2, level 3 gives six blanks.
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
    // The closing bracket lines up with the line that opened the array, one level out from the
    // items.
    newline(level);
    out_ += ']';
  }

  void write_object(const Object& members, int level) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    // Sorting pointers leaves the const members in place and copies no values. The stable sort
    // keeps repeated names in their stored order, and std::string compares bytes as unsigned,
    // which for UTF-8 matches code point order.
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

void write_string(std::string& out, std::string_view text, StringEscapes escapes) {
  const bool ascii =
      escapes == StringEscapes::JSON_ASCII || escapes == StringEscapes::PRINTABLE_ASCII;
  const bool strict = escapes == StringEscapes::JSON_UTF8 || escapes == StringEscapes::JSON_ASCII;
  // Bytes below this (and from U+0020 on, but for '"' and '\\') are copied.
  const unsigned char plain_below = escapes == StringEscapes::PRINTABLE_ASCII ? 0x7F : 0x80;
  out += '"';
  // text[run, i) is the stretch scanned but not yet copied. Every escape must first flush it and
  // then move run past the escaped input, or bytes would be lost or doubled.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (escapes == StringEscapes::RAW_UTF8) {
      // Every byte from 0x20 up but '"' and '\\' is copied: runs of them
      // are found sixteen at a time.
      i += plain_run_length</*StopAtHigh=*/false>(text.data() + i, text.data() + text.size());
      if (i == text.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < plain_below) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t p = i;
      const char32_t cp = next_code_point(text, p);
      const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
      // U+FFFD counts as genuine only if three bytes were consumed, the length of its own
      // encoding; otherwise it stands for a decoding failure.
      if (strict && cp == 0xFFFD && !(p - i == 3))
        throw JsonWriteError("String is not valid UTF-8");
      if (!ascii) {
        // Only JSON_UTF8 gets here with strict set. JSON_ASCII instead writes a lone surrogate as
        // a single escape below.
        if (strict && surrogate) throw JsonWriteError("String holds a lone surrogate");
        i = p;
        continue;
      }
      out.append(text.substr(run, i - run));
      if (cp >= 0x10000) {
        // For U+1F600, v is 0xF600: the top bits 0x3D give D83D and the low ten bits 0x200 give
        // DE00.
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

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  write_string(out, text, ensure_ascii ? StringEscapes::JSON_ASCII : StringEscapes::JSON_UTF8);
}

// Takes the shortest round-trip digits from to_chars and places the decimal point itself. The
// argument must be finite, since infinities and NaN have no exponent part to split.
void write_double(std::string& out, double d) {
  // Negative zero also equals 0, so the sign bit decides between the two texts.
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
  // from_chars accepts a minus sign but not a plus, so a plus is skipped by hand.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  // The value is digits[0].digits[1...] times ten to the exponent. Here 1e16 becomes 1e+16 and
  // 1.5e-7 becomes 1.5e-07, the exponent padded to two digits.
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
    // For 0.00012 the digits are 12 and the exponent is -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    // All digits lie left of the point: 1500 has digits 15 and exponent 3, so two zeros are added,
    // giving 1500.0.
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two digits precede
    // it.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

// Appends to out without clearing it, so text can be built up around the value.
void write_to(std::string& out, const Value& value, const WriteOptions& options) {
  Writer(out, options).write(value, 0);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write_to(out, value, options);
  return out;
}

}  // namespace qls::utils::json
