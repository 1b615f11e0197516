#include "siem/json_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace qls::siem {
namespace {

using utils::json::Array;
using utils::json::Member;
using utils::json::Object;
using utils::json::Value;

constexpr std::uint64_t broadcast(unsigned char c) { return 0x0101010101010101ULL * c; }

// True when some byte of `word` is below 0x20, '"', '\\' or 0x80 and above.
constexpr bool has_special_byte(std::uint64_t word) {
  const auto has_zero = [](std::uint64_t x) {
    return ((x - broadcast(0x01)) & ~x & broadcast(0x80)) != 0;
  };
  const bool control = ((word - broadcast(0x20)) & ~word & broadcast(0x80)) != 0;
  const bool high = (word & broadcast(0x80)) != 0;
  return control || high || has_zero(word ^ broadcast('"')) || has_zero(word ^ broadcast('\\'));
}

constexpr bool is_plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Printable ASCII without quote or backslash: the string goes out unchanged.
bool is_plain_text(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  if (size < 8) {
    for (; i < size; ++i)
      if (!is_plain_byte(static_cast<unsigned char>(data[i]))) return false;
    return true;
  }
  std::uint64_t word;
  for (; i + 8 <= size; i += 8) {
    std::memcpy(&word, data + i, 8);
    if (has_special_byte(word)) return false;
  }
  if (i == size) return true;
  // The last eight bytes, overlapping bytes already checked.
  std::memcpy(&word, data + size - 8, 8);
  return !has_special_byte(word);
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
      case Value::Kind::null: out_.append("null", 4); return;
      case Value::Kind::boolean:
        if (v.as_bool()) out_.append("true", 4);
        else out_.append("false", 5);
        return;
      case Value::Kind::integer: out_ += v.integer_text(); return;
      case Value::Kind::number: {
        const double d = v.as_double();
        // The library writer refuses a non-finite number with its own error.
        if (!std::isfinite(d)) return utils::json::write_to(out_, v);
        return utils::json::write_double(out_, d);
      }
      case Value::Kind::string: return append_string(out_, v.as_string());
      case Value::Kind::array: return write_array(v.as_array());
      case Value::Kind::object: return write_object(v.as_object());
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
        std::size_t at = count++;
        for (; at > 0 && member.first < order[at - 1]->first; --at) order[at] = order[at - 1];
        order[at] = &member;
      }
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

  static constexpr std::size_t SMALL_OBJECT = 16;

  std::string& out_;
  const bool sort_keys_;
};

}  // namespace

void write_json_text(std::string& out, const Value& value, bool sort_keys) {
  CompactWriter(out, sort_keys).write(value);
}

}  // namespace qls::siem
