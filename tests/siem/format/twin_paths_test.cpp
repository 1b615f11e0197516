// The SIEM fast paths against the general code they stand in for: the payload
// writer (on Values and on texts read in place) against utils::json::write, the trim shortcut
// against utils::trim. Each case must give the same bytes (or the same refusal) both ways, so the
// twins cannot drift apart unnoticed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "siem/format/fast_trim.hpp"
#include "siem/format/json_text.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"
#include "utils/text.hpp"

namespace qls::siem {
namespace {

namespace json = utils::json;

// The text, or nullopt when the writer refused the value.
template <typename Write>
std::optional<std::string> written(Write&& write) {
  try {
    return write();
  } catch (const json::JsonWriteError&) {
    return std::nullopt;
  }
}

void expect_writers_agree(const json::Value& value, const std::string& label) {
  for (const bool sort_keys : {false, true}) {
    const auto general = written([&] { return json::write(value, {.sort_keys = sort_keys}); });
    const auto fast = written([&] {
      std::string out;
      write_json_text(out, value, sort_keys);
      return out;
    });
    EXPECT_EQ(fast, general) << label << " sort_keys=" << sort_keys;
  }
}

TEST(TwinPathsTest, PayloadWriterWritesWhatTheGeneralWriterWrites) {
  const std::vector<std::string> texts = {
      R"(null)",
      R"(true)",
      R"([])",
      R"({})",
      R"("")",
      R"("plain ascii text that is longer than sixteen bytes")",
      R"("quote \" backslash \\ slash / tab \t newline \n cr \r bs \b ff \f")",
      R"("\u0000\u0001\u001f\u007f\u0080")",
      R"("é ü 中文 😀 \u00e9 \ud83d\ude00")",
      R"("\u2028\u2029 line separators")",
      R"(0)",
      R"(-0)",
      R"(123456789012345678901234567890)",
      R"(-9223372036854775809)",
      R"(0.1)",
      R"(-0.0)",
      R"(1.0)",
      R"(1e16)",
      R"(1e15)",
      R"(1.5e-5)",
      R"(0.0001)",
      R"(1e308)",
      R"(5e-324)",
      R"(1e400)",
      R"(123.456e2)",
      R"({"b":1,"a":[1,2,{"d":null,"c":"x"}],"é":true,"Z":false,"":{}})",
      R"({"z":{"y":{"x":{"w":[[[[]]]]}}}})",
      R"({"k":1,"k":2})",
      R"([1,"two",3.0,[4],{"five":5}])",
  };
  for (const auto& text : texts) {
    expect_writers_agree(json::parse(text), text);
    // The same written from the text read in place, escapes and all.
    const auto document = json::Document::parse(text);
    for (const bool sort_keys : {false, true}) {
      const auto general =
          written([&] { return json::write(json::parse(text), {.sort_keys = sort_keys}); });
      const auto in_place = written([&] {
        std::string out;
        write_json_text(out, document.root(), sort_keys);
        return out;
      });
      EXPECT_EQ(in_place, general) << text << " sort_keys=" << sort_keys;
    }
  }
}

TEST(TwinPathsTest, PayloadWriterRefusesWhatTheGeneralWriterRefuses) {
  const std::vector<std::pair<std::string, json::Value>> values = {
      {"not UTF-8", json::Value(std::string("\xff\xfe"))},
      {"truncated UTF-8", json::Value(std::string("ab\xc3"))},
      {"lone surrogate", json::Value(std::string("\xed\xa0\x80"))},
      {"name not UTF-8", json::Value(json::Object{{std::string("\xc0\xaf"), 1}})},
      {"NaN in an array", json::parse("[NaN]", {.allow_non_finite = true})},
      {"Infinity in an object", json::parse(R"({"a":Infinity})", {.allow_non_finite = true})},
  };
  for (const auto& [label, value] : values) expect_writers_agree(value, label);
}

TEST(TwinPathsTest, TrimShortcutAgreesWithTheGeneralTrim) {
  for (int c = 0; c < 0x80; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(is_ascii_non_space(ch), !utils::is_trim_space(static_cast<char32_t>(c))) << c;
  }
  std::vector<std::string> texts = {"",
                                    " ",
                                    "a",
                                    " a ",
                                    "\t\n a\r",
                                    "a\x1c",
                                    "\x1f"
                                    "b",
                                    "\xc2\xa0x\xc2\xa0",
                                    "x\xe3\x80\x80",
                                    "\xe2\x80\x83",
                                    "a b",
                                    "\x85z"};
  // Every one- and two-byte ASCII text, and each with a non-ASCII blank.
  for (int a = 0; a < 0x80; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 0x80; b += 7) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      texts.push_back(std::string(1, static_cast<char>(a)) + "\xc2\xa0");
    }
  }
  for (const auto& text : texts) {
    EXPECT_EQ(fast_trim(text), utils::trim(text)) << testing::PrintToString(text);
    EXPECT_EQ(fast_is_blank(text), utils::is_blank(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace qls::siem
