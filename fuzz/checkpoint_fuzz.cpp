// Feeds arbitrary bytes to the checkpoint file reader. Whatever it accepts
// must write back to bytes that read as the same record and then write
// identically again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "checkpoint/checkpoint_file_format.hpp"
#include "utils/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qls::checkpoint;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const JobCheckpoint first = decode_checkpoint_file(bytes);
    const std::string written = encode_checkpoint_file(first);
    const JobCheckpoint second = decode_checkpoint_file(written);
    if (!(second == first) || encode_checkpoint_file(second) != written) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const qls::utils::json::JsonParseError&) {
  }
  return 0;
}
