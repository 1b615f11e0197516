/*
 * Checks the Base64 functions against fixed pairs in both directions, then checks that the decoder
 * gives an empty result for malformed text.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qls::utils {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {"quvela-log-sync/checkpoints/job-1", "cXV2ZWxhLWxvZy1zeW5jL2NoZWNrcG9pbnRzL2pvYi0x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

// Bad padding is not the only ground: "Zh==" has the right length, but h is 33 (100001) and its
// low four bits, which belong to no byte, must be zero.
TEST(Base64, RefusesEveryOtherText) {
  for (const char* text : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm9v=", "Zm 9v", "Zm9v\n", "@@@@",
                           "Zm-v", "=Zm9", "Zg==Zg=="})
    EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
}  // namespace qls::utils
