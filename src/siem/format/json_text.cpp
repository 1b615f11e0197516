#include "siem/format/json_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qls::siem {
namespace {

using utils::json::Value;
using utils::json::View;

// Writes to a std::string or a TextWriter.
template <class Out>
class CompactWriter {
 public:
  CompactWriter(Out& out, bool sort_keys) : out_(out), sort_keys_(sort_keys) {}

  void write(const View& v) {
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
        out_ += v.raw();
        return;
      case Value::Kind::number: {
        const double d = v.as_double();
        // The library writer refuses a non-finite number with its own error.
        return through_string([&](std::string& text) {
          if (!std::isfinite(d)) return utils::json::write_to(text, Value(d));
          utils::json::write_double(text, d);
        });
      }
      case Value::Kind::string:
        return write_string(v);
      case Value::Kind::array:
        return write_array(v);
      case Value::Kind::object:
        return write_object(v);
    }
  }

 private:
  // The reader passed a string without escapes: valid UTF-8 without quote,
  // backslash or control character, which the writer copies unchanged.
  void write_string(const View& v) {
    if (!v.has_escapes()) return append_quoted(0, v.raw(), 0);
    std::string scratch;
    through_string([&](std::string& text) { utils::json::write_string(text, v.string(scratch)); });
  }

  // Runs write(std::string&) on the output, or on a string then appended.
  template <class Write>
  void through_string(Write&& write) {
    if constexpr (std::is_same_v<Out, std::string>) {
      write(out_);
    } else {
      std::string text;
      write(text);
      out_ += text;
    }
  }

  // `before` (unless 0), the text in quotes and `after` (unless 0): one
  // append for the short texts of records.
  void append_quoted(char before, std::string_view text, char after) {
    const auto append_apart = [&] {
      if (before) out_ += before;
      out_ += '"';
      out_ += text;
      out_ += '"';
      if (after) out_ += after;
    };
    char line[64];
    // A writer's appends are cheap as they are; a text too long for the
    // line goes in pieces.
    if (!std::is_same_v<Out, std::string> || text.size() > sizeof line - 4) {
      append_apart();
      return;
    }
    std::size_t size = 0;
    if (before) line[size++] = before;
    line[size++] = '"';
    std::memcpy(line + size, text.data(), text.size());
    size += text.size();
    line[size++] = '"';
    if (after) line[size++] = after;
    out_.append(line, size);
  }

  void write_array(const View& items) {
    out_ += '[';
    bool first = true;
    items.for_each_item([&](const View& item) {
      if (!first) out_ += ',';
      first = false;
      write(item);
    });
    out_ += ']';
  }

  struct Member {
    std::string_view name;  // decoded
    View name_view;
    View value;
  };

  void write_member(const Member& member, bool first) {
    if (!member.name_view.has_escapes()) {
      append_quoted(first ? 0 : ',', member.name_view.raw(), ':');
    } else {
      if (!first) out_ += ',';
      write_string(member.name_view);
      out_ += ':';
    }
    write(member.value);
  }

  void write_object(const View& object) {
    out_ += '{';
    if (!sort_keys_) {
      bool first = true;
      object.for_each_member([&](const View& name, const View& value) {
        write_member({{}, name, value}, first);
        first = false;
      });
      out_ += '}';
      return;
    }
    // Records' objects are small and their names plain: those are sorted on
    // the stack, by insertion (stable: equal names keep document order).
    // Left uninitialised: only the members read are built.
    alignas(Member) std::byte storage[SMALL_OBJECT * sizeof(Member)];
    Member* const small = reinterpret_cast<Member*>(storage);
    std::size_t count = 0;
    bool plain = true;
    object.for_each_member([&](const View& name, const View& value) {
      if (count < SMALL_OBJECT) new (small + count) Member{name.raw(), name, value};
      ++count;
      if (name.has_escapes()) plain = false;
    });
    if (plain && count <= SMALL_OBJECT) {
      for (std::size_t i = 1; i < count; ++i) {
        const Member member = small[i];
        std::size_t j = i;
        for (; j > 0 && member.name < small[j - 1].name; --j) small[j] = small[j - 1];
        small[j] = member;
      }
      for (std::size_t i = 0; i < count; ++i) write_member(small[i], i == 0);
      out_ += '}';
      return;
    }
    std::vector<Member> members;
    members.reserve(count);
    std::size_t escaped = 0;
    object.for_each_member([&](const View& name, const View& value) {
      members.push_back({name.raw(), name, value});
      if (name.has_escapes()) ++escaped;
    });
    // Names with escapes are compared decoded; their text lives here.
    std::vector<std::string> decoded;
    decoded.reserve(escaped);
    for (auto& member : members)
      if (member.name_view.has_escapes())
        member.name = decoded.emplace_back(member.name_view.string());
    // A stable sort keeps equal names in document order.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    for (std::size_t i = 0; i < members.size(); ++i) write_member(members[i], i == 0);
    out_ += '}';
  }

  static constexpr std::size_t SMALL_OBJECT = 8;

  Out& out_;
  const bool sort_keys_;
};

}  // namespace

void write_json_text(std::string& out, const View& value, bool sort_keys) {
  CompactWriter<std::string>(out, sort_keys).write(value);
}

void write_json_text(TextWriter& out, const View& value, bool sort_keys) {
  CompactWriter<TextWriter>(out, sort_keys).write(value);
}

void write_json_text(std::string& out, const Value& value, bool sort_keys) {
  const auto document = utils::json::Document::of(value);
  write_json_text(out, document.root(), sort_keys);
}

}  // namespace qls::siem
