// Feeds arbitrary bytes to the JSON reader; whatever it accepts must write
// back and read again to the same value. A text that the compact-text check
// passes must be exactly what the payload writer gives for it, and the
// members it picks must be the object's own.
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
  try {
    (void)write(value);
  } catch (const JsonWriteError&) {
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
