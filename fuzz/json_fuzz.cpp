// Feeds arbitrary bytes to the JSON reader; whatever it accepts must write
// back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  return 0;
}
