/*
 * Fixes what the JSON reader accepts and what the writer makes of it. Most tests parse a text into
 * a Value and write it back, so one comparison covers both sides; options then change single rules
 * such as key order, ASCII output or non-finite numbers. Refusals come as JsonParseError from
 * reading and JsonWriteError from writing. The string escaper is also tested directly, kind by
 * kind.
 */
#include "utils/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qls::utils::json {
namespace {

// Uses the default options on both sides, so the result is UTF-8 on one line with members in the
// order read.
std::string compact(std::string_view text) { return write(parse(text)); }

// A repeated name keeps the place of its first appearance and takes the value of its last: "b"
// stays in front but holds 3.
TEST(JsonRead, KeepsMemberOrderAndResolvesRepeatedNames) {
  const Value v = parse(R"({"b":1,"a":2,"b":3,"c":{"z":1,"y":2}})");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[0].second.integer_text(), "3");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(write(v), R"({"b":3,"a":2,"c":{"z":1,"y":2}})");
}

// The same rule with many members: 41 are written and 40 remain, with k3 still at index 3 but
// holding the later value.
TEST(JsonRead, RepeatedNamesInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"last\"}";
  const Value v = parse(text);
  EXPECT_EQ(v.as_object().size(), 40u);
  EXPECT_EQ(v.as_object()[3].second.as_string(), "last");
}

TEST(JsonRead, NumbersRoundTripTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "-0"},
      {"1.0", "1.0"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"1e-5", "1e-05"},
      {"0.0001", "0.0001"},
      {"1e16", "1e+16"},
      {"1.5e16", "1.5e+16"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"12345678901234567.0", "1.2345678901234568e+16"},
      {"-2.5E+2", "-250.0"},
      {"1e100", "1e+100"},
      {"-0.0", "-0.0"},
      {"123.456", "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
}

// Reading takes NaN and the infinities unless told not to, while writing refuses them unless told
// to allow them. Numbers outside the range of a double are no error: 1e400 becomes infinity and
// 1e-400 becomes zero.
TEST(JsonRead, NonFiniteLiteralsAndHugeNumbers) {
  EXPECT_TRUE(std::isnan(parse("NaN").as_double()));
  EXPECT_EQ(parse("Infinity").as_double(), INFINITY);
  EXPECT_EQ(parse("-Infinity").as_double(), -INFINITY);
  EXPECT_EQ(parse("1e400").as_double(), INFINITY);
  EXPECT_EQ(parse("1e-400").as_double(), 0.0);
  EXPECT_THROW(parse("NaN", {.allow_non_finite = false}), JsonParseError);
  EXPECT_THROW(write(parse("[NaN]")), JsonWriteError);
  EXPECT_EQ(write(parse("[NaN,-Infinity]"), {.allow_non_finite = true}), "[NaN,-Infinity]");
}

TEST(JsonRead, RefusesMalformedInput) {
  for (const char* bad :
       {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"a\x01\"", "tru", "[1] x", "\"\\x\"",
        "\"\\u12\"", "{'a':1}", "\"\xff\"", "-", "Inf", "-NaN", "\"\xed\xa0\x80\""}) {
    EXPECT_THROW(parse(bad), JsonParseError) << bad;
  }
  // Nesting this deep must end in the exception and not exhaust the stack first.
  std::string deep(5000, '[');
  EXPECT_THROW(parse(deep), JsonParseError);
}

TEST(JsonStrings, EscapesAndSurrogates) {
  EXPECT_EQ(compact(R"("a\"b\\c\/d\n\t\u0001\u007f é")"), "\"a\\\"b\\\\c/d\\n\\t\\u0001\x7f é\"");
  // An escaped pair is joined into one character of four UTF-8 bytes; the ASCII writer below
  // splits it into the pair again.
  EXPECT_EQ(compact(R"("\ud83d\ude00")"), "\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(write(parse(R"("\ud83d\ude00é")"), {.ensure_ascii = true}), R"("\ud83d\ude00\u00e9")");
  // A lone surrogate survives reading, is escaped by ASCII writers and refused by UTF-8 ones.
  const Value lone = parse(R"("x\ud800y")");
  EXPECT_EQ(write(lone, {.ensure_ascii = true}), R"("x\ud800y")");
  EXPECT_THROW(write(lone), JsonWriteError);
}

TEST(JsonWrite, SortedAndIndented) {
  const Value v = parse(R"({"b":[1,{}],"a":{"y":[],"x":"é"}})");
  // Sorting reaches nested objects too: x comes before y inside "a".
  EXPECT_EQ(write(v, {.sort_keys = true}), R"({"a":{"x":"é","y":[]},"b":[1,{}]})");
  // Without sort_keys the order read is kept, and empty containers stay closed on one line even
  // when indenting.
  EXPECT_EQ(write(v, {.ensure_ascii = true, .indent = 2}),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"y\": [],\n    \"x\": "
            "\"\\u00e9\"\n  }\n}");
}

// The one string escaper, in each of its kinds: one line a case.
TEST(JsonWrite, EachKindOfStringEscapesWhatItSays) {
  using E = StringEscapes;
  struct Case {
    std::string_view text;
    E escapes;
    std::string expected;  // "throws" when it refuses
  };
  // U+D800 encoded in three bytes, a sequence that valid UTF-8 does not allow.
  const std::string lone_surrogate = "\xED\xA0\x80";
  const Case cases[] = {
      {"a\"\\\b\f\n\r\t\x01", E::JSON_UTF8, R"("a\"\\\b\f\n\r\t\u0001")"},
      {"a\"\\\b\f\n\r\t\x01", E::PRINTABLE_ASCII, R"("a\"\\\b\f\n\r\t\u0001")"},
      {"\x7F\xC3\xA9\xF0\x9F\x98\x80", E::JSON_UTF8, "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\x7F\xC3\xA9\xF0\x9F\x98\x80", E::JSON_ASCII, "\"\x7F\\u00e9\\ud83d\\ude00\""},
      {"\x7F\xC3\xA9\xF0\x9F\x98\x80", E::RAW_UTF8, "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\x7F\xC3\xA9\xF0\x9F\x98\x80", E::PRINTABLE_ASCII, R"("\u007f\u00e9\ud83d\ude00")"},
      {"x\xFFy", E::JSON_UTF8, "throws"},
      {"x\xFFy", E::JSON_ASCII, "throws"},
      {"x\xFFy", E::RAW_UTF8, "\"x\xFFy\""},
      {"x\xFFy", E::PRINTABLE_ASCII, R"("x\ufffdy")"},
      {lone_surrogate, E::JSON_UTF8, "throws"},
      {lone_surrogate, E::JSON_ASCII, R"("\ud800")"},
      {lone_surrogate, E::RAW_UTF8, "\"" + lone_surrogate + "\""},
      {lone_surrogate, E::PRINTABLE_ASCII, R"("\ud800")"},
      // Runs longer than one sixteen-byte scan, with a stop at either side.
      {"0123456789abcdef\xC3\xA9ghijklmnopqrstuv\"w\x1F", E::RAW_UTF8,
       "\"0123456789abcdef\xC3\xA9ghijklmnopqrstuv\\\"w\\u001f\""},
      {"\\0123456789abcdef0123456789abcdef", E::RAW_UTF8,
       R"("\\0123456789abcdef0123456789abcdef")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " kind " +
                 std::to_string(static_cast<int>(c.escapes)));
    std::string out;
    if (c.expected == "throws") {
      EXPECT_THROW(write_string(out, c.text, c.escapes), JsonWriteError);
    } else {
      write_string(out, c.text, c.escapes);
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(JsonValue, Accessors) {
  Value v = Object{};
  v.set("n", Value(IntegerText{"42"}));
  // Twenty digits exceed the int64 range, so as_int64 gives nullopt, yet write still puts out
  // every digit. Setting "n" again replaces its value in place, so it stays ahead of "m".
  v.set("n", Value(IntegerText{"99999999999999999999"}));
  EXPECT_EQ(v.find("n")->as_int64(), std::nullopt);
  v.set("m", 7);
  EXPECT_EQ(v.find("m")->as_int64(), 7);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(write(v), R"({"n":99999999999999999999,"m":7})");
}

}  // namespace
}  // namespace qls::utils::json
