// Feeds arbitrary bytes to the JSON reader; whatever it accepts must write
// back and read again to the same value, and the payload writer must write
// exactly what the general writer writes (or refuse as it does). A text that
// the compact-text check passes must be exactly what the payload writer gives
// for it, and the members it picks must be the object's own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "siem/json_text.hpp"
#include "utils/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qls::utils::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  try {
    value = parse(text);
  } catch (const JsonParseError&) {
    return 0;
  }
  const std::string ascii = write(value, {.ensure_ascii = true, .allow_non_finite = true});
  const Value again = parse(ascii);
  if (write(again, {.ensure_ascii = true, .allow_non_finite = true}) != ascii) __builtin_trap();
  // The payload writer is the general writer's fast twin: the same bytes, or
  // the same refusal, in both member orders.
  for (const bool sort_keys : {false, true}) {
    std::string general, fast;
    bool general_refused = false, fast_refused = false;
    try {
      general = write(value, {.sort_keys = sort_keys});
    } catch (const JsonWriteError&) {
      general_refused = true;
    }
    try {
      qls::siem::write_json_text(fast, value, sort_keys);
    } catch (const JsonWriteError&) {
      fast_refused = true;
    }
    if (general_refused != fast_refused || (!general_refused && general != fast)) __builtin_trap();
  }

  static constexpr std::array<std::string_view, 3> names{"createdAt", "event", "status"};
  std::vector<qls::siem::MemberText> picked;
  if (!qls::siem::is_compact_json_text(text, names, picked)) return 0;
  std::string compact;
  qls::siem::write_json_text(compact, value, /*sort_keys=*/false);
  if (compact != text) __builtin_trap();
  std::size_t expected = 0;
  for (const auto name : names)
    if (value.is_object() && value.find(name) != nullptr) ++expected;
  if (picked.size() != expected) __builtin_trap();
  for (const auto& member : picked)
    if (parse(member.value) != *value.find(member.name)) __builtin_trap();
  return 0;
}
