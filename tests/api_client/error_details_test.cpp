/*
 * Runs one table of response bodies, from well-formed errors to plain garbage, through
 * parse_admin_api_error_details and compares the three optional fields it returns. PrintTo spells
 * out absent fields so that a failed comparison can be read.
 */
#include "api_client/error_details.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qls::api_client {

// Found by GoogleTest through argument-dependent lookup.
void PrintTo(const AdminApiErrorDetails& d, std::ostream* out) {
  *out << "{" << d.exception_type.value_or("<absent>") << ", "
       << (d.code ? std::to_string(*d.code) : "<absent>") << ", " << d.message.value_or("<absent>")
       << "}";
}

namespace {

using Details = AdminApiErrorDetails;

TEST(ErrorDetailsTest, TakesEachFieldOnItsOwnAndNeverFails) {
  // Nesting this deep would exhaust the stack of a parser that recurses without a bound; the row
  // expects empty details, not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The nesting sits beside a usable exception field, yet the expected result is empty: the body
  // is given up as a whole.
  const std::string deep_result =
      R"({"result":{"exception":"E","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}}";
  struct Case {
    std::string body;
    Details expected;
  };
  const Details none{};
  // A field of the wrong type is absent without taking the others along. The code must be an
  // integer literal that fits 64 bits, so 5.0, 1e3 and 9223372036854775808 (one above the maximum)
  // give none. A repeated key keeps its last value. The body with a NUL gets its length of 14
  // explicitly, because a plain literal would end at the NUL, and the "b" stands in a literal of
  // its own, or the hex escape before it would swallow it.
  for (const auto& c : {
           Case{R"({"result":{"exception":"SomeError","code":42,"errorMessage":"Bad request."}})",
                {"SomeError", 42, "Bad request."}},
           Case{R"({"result":{"exception":"SomeError","code":5.0,"errorMessage":7}})",
                {"SomeError", std::nullopt, std::nullopt}},
           Case{R"({"result":{"code":true}})", none},
           Case{R"({"result":{"code":false,"errorMessage":"m"}})",
                {std::nullopt, std::nullopt, "m"}},
           Case{R"({"result":{"code":1e3}})", none},
           Case{R"({"result":{"code":"42"}})", none},
           Case{R"({"result":{"code":-9223372036854775808}})",
                {std::nullopt, INT64_MIN, std::nullopt}},
           Case{R"({"result":{"code":9223372036854775808}})", none},
           Case{R"({"result":{"code":123456789012345678901234567890}})", none},
           Case{R"({"result":{"exception":null,"code":null,"errorMessage":null}})", none},
           Case{R"({"result":{"exception":["E"],"errorMessage":{"m":1}}})", none},
           Case{R"({"stat":"FAIL","result":{"errorMessage":"caf\u00e9"}})",
                {std::nullopt, std::nullopt, "caf\xC3\xA9"}},
           Case{R"({"result":{"exception":"A","exception":"B"}})",
                {"B", std::nullopt, std::nullopt}},
           Case{"  {\"result\":{\"code\":7}}\n", {std::nullopt, 7, std::nullopt}},
           // Garbage of every kind gives no details at all.
           Case{"", none},
           Case{"<html><body>502 Bad Gateway</body></html>", none},
           Case{"[]", none},
           Case{R"([{"result":{"code":1}}])", none},
           Case{"null", none},
           Case{"42", none},
           Case{R"("result")", none},
           Case{"{}", none},
           Case{R"({"result":null})", none},
           Case{R"({"result":"x"})", none},
           Case{R"({"result":[{"code":1}]})", none},
           Case{R"({"result":{"code":1})", none},  // truncated
           Case{R"({"result":{"code":1}} trailing)", none},
           Case{"{\"result\":{\"exception\":\"\xff\"}}", none},      // not UTF-8
           Case{"{\"result\":{\"exception\":\"\xC0\x80\"}}", none},  // overlong
           Case{std::string("{\"result\"\0:{}}", 14), none},
           Case{R"({"result":{"errorMessage":"a\ud800b","exception":"\udfff"}})",
                {"\xEF\xBF\xBD", std::nullopt,
                 "a\xEF\xBF\xBD"
                 "b"}},
           Case{R"({"result":{"errorMessage":"\ud83d\ude00"}})",
                {std::nullopt, std::nullopt, "\xF0\x9F\x98\x80"}},
           Case{deep, none},
           Case{deep_result, none},
       }) {
    // Only the start of the body is printed, as the deep ones are very long.
    EXPECT_EQ(parse_admin_api_error_details(c.body), c.expected) << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace qls::api_client
