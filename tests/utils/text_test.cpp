/*
 * Fixes the exact bytes that the text helpers return for trimming, log cleaning, escaping and
 * UTF-8 checks. The tests call free functions and share no state, so they can run in any order.
 * Non-ASCII input is written as escaped bytes, which keeps the results independent of the source
 * file's encoding.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace qls::utils {
namespace {

TEST(Trim, UsesTheProgramsWhiteSpaceSet) {
  EXPECT_EQ(trim(" \t\n\v\f\r\x1c\x1f a b "
                 "\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xaf\xe2\x81\x9f\xe3"
                 "\x80\x80"),
            "a b");
  // The literal is split because a hex escape takes in every hex digit after it, so \x8ba would be
  // read as one escape.
  EXPECT_EQ(trim("\xe2\x80\x8b"
                 "a"),
            "\xe2\x80\x8b"
            "a");  // zero-width space is not white space
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xe3\x80\x80\t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(SanitizeLogText, LineBreaksAndLength) {
  EXPECT_EQ(sanitize_log_text("a\r\nb\nc"), "a b c");
  EXPECT_EQ(sanitize_log_text("x\r\n"), "x ");
  // \r\n is one break, but \n\r is two and gives two spaces; the tab and \x01 pass through.
  EXPECT_EQ(sanitize_log_text("a\rb\n\rc\td\x01"), "a b  c\td\x01");
  const std::string exactly(500, 'e');
  EXPECT_EQ(sanitize_log_text(exactly), exactly);
  std::string longer;
  // The limit of 500 counts characters, not bytes: 501 two-byte letters are cut to 497 plus three
  // dots.
  for (int i = 0; i < 501; ++i) longer += "\xc3\xa9";
  std::string expected;
  for (int i = 0; i < 497; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(sanitize_log_text(longer), expected + "...");
  EXPECT_EQ(sanitize_log_text(std::optional<std::string>{}), std::nullopt);
}

TEST(Quoted, Table) {
  // Single quotes are the default; double quotes are used when the text holds ' but no ", and with
  // both the ' is escaped.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"\xc2\x85\xc2\xa0", "'\\x85\\xa0'"},
      {"\xe2\x80\x8b\xe2\x80\xa8", "'\\u200b\\u2028'"},
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
      {"S\xc3\xa9"
       "curit\xc3\xa9 \xe6\x97\xa5",
       "'S\xc3\xa9"
       "curit\xc3\xa9 \xe6\x97\xa5'"},
      {"\xed\xa0\x80", "'\\ud800'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

// Printable text (quotes and backslashes included) stays byte for byte; what
// could end a line, move the cursor or colour a terminal is escaped.
TEST(Printable, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"1733000000000,1733000000000-abc", "1733000000000,1733000000000-abc"},
      {"it's \"x\" back\\slash ~!{}", "it's \"x\" back\\slash ~!{}"},
      {"S\xc3\xa9"
       "curit\xc3\xa9 \xe6\x97\xa5",
       "S\xc3\xa9"
       "curit\xc3\xa9 \xe6\x97\xa5"},
      {"c\nERROR quvelalogsync forged\r\n", "c\\nERROR quvelalogsync forged\\r\\n"},
      {"\x1b[31mred\x1b[0m\t", "\\x1b[31mred\\x1b[0m\\t"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\ud800"},
      {"\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xae", "\\x7f\\x85\\u2028\\u202e"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("abc \xc3\xa9 \xf0\x9f\x98\x80"));
  // In turn: a byte that starts no sequence, a cut-off sequence, an overlong form, a surrogate, a
  // value above U+10FFFF and another overlong form.
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(utf8_length("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

}  // namespace
}  // namespace qls::utils
