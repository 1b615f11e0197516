// The run scan must find the first stop byte wherever it lies: in the
// sixteen-byte steps, the eight-byte steps or the last few bytes.
#include "utils/byte_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qls::utils {
namespace {

TEST(ByteScanTest, FindsTheFirstStopByteAtEveryPosition) {
  struct Case {
    char byte;
    bool stops;       // without StopAtHigh
    bool stops_high;  // with StopAtHigh
  };
  const Case cases[] = {
      {'"', true, true},     {'\\', true, true},     {'\x00', true, true},
      {'\x1f', true, true},  {'\x7f', false, false}, {'\x80', false, true},
      {'\xff', false, true}, {' ', false, false},    {'~', false, false},
  };
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string plain(size, 'a');
    EXPECT_EQ(plain_run_length<false>(plain.data(), plain.data() + size), size);
    EXPECT_EQ(plain_run_length<true>(plain.data(), plain.data() + size), size);
    for (std::size_t at = 0; at < size; ++at) {
      for (const auto& c : cases) {
        std::string text = plain;
        text[at] = c.byte;
        // A second stop later on must not hide the first.
        if (at + 3 < size) text[at + 3] = '"';
        const auto* begin = text.data();
        const auto* end = text.data() + size;
        const std::size_t later = at + 3 < size ? at + 3 : size;
        EXPECT_EQ(plain_run_length<false>(begin, end), c.stops ? at : later)
            << "size " << size << " at " << at << " byte "
            << int(static_cast<unsigned char>(c.byte));
        EXPECT_EQ(plain_run_length<true>(begin, end), c.stops_high ? at : later)
            << "size " << size << " at " << at << " byte "
            << int(static_cast<unsigned char>(c.byte));
      }
    }
  }
}

}  // namespace
}  // namespace qls::utils
