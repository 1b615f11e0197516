/*
 * Checks how an admin log response turns into a page, meaning its records and next cursor, or into
 * a refusal with an exact message. Tables of small JSON bodies go in by two ways: as a value
 * parsed beforehand, and as raw body text that the page reads itself. The later tests send the
 * same bodies both ways and ask for the same outcome, then tighten the read limits to see a page
 * refused as a whole. The tests share no state, so their order does not matter.
 */
#include "api_client/log_page.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api_client/quvela_admin_api_request_builder.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/json_value.hpp"

namespace qls::api_client {
namespace {

namespace json = utils::json;
using exceptions::QuvelaApiInvalidResponseError;

// The rows fix the order of the checks: root type, presence of "result", its type, then "data",
// then "meta", then the cursor. A null result counts as missing, while [] or "x" is present but of
// the wrong type. Key names are case-sensitive, so "Result" is missing too.
TEST(LogPageTest, InvalidResponsesFailWithTheFirstBrokenRule) {
  struct Case {
    std::string_view response, message;
  };
  constexpr std::string_view NOT_OBJECT = "Quvela Admin API log response must be a JSON object.";
  constexpr std::string_view MISSING = "Quvela Admin API log response result is missing.";
  constexpr std::string_view RESULT = "Quvela Admin API log response result must be a JSON object.";
  constexpr std::string_view DATA = "Quvela Admin API log response result.data must be a list.";
  constexpr std::string_view META =
      "Quvela Admin API log response result.meta must be a JSON object.";
  constexpr std::string_view CURSOR =
      "Quvela Admin API log response result.meta.next_cursor must be a string.";
  for (const auto& c : {
           Case{"null", NOT_OBJECT},
           Case{"[]", NOT_OBJECT},
           Case{R"([{"result":{}}])", NOT_OBJECT},
           Case{R"("text")", NOT_OBJECT},
           Case{"{}", MISSING},
           Case{R"({"result":null})", MISSING},
           Case{R"({"Result":{}})", MISSING},
           Case{R"({"result":[]})", RESULT},
           Case{R"({"result":"x"})", RESULT},
           Case{R"({"result":{"data":{}}})", DATA},
           Case{R"({"result":{"data":"[]"}})", DATA},
           Case{R"({"result":{"data":{},"meta":[]}})", DATA},  // data before meta
           Case{R"({"result":{"data":[],"meta":[]}})", META},
           Case{R"({"result":{"meta":"x"}})", META},
           Case{R"({"result":{"meta":{"next_cursor":0}}})", CURSOR},
           Case{R"({"result":{"meta":{"next_cursor":true}}})", CURSOR},
           Case{R"({"result":{"meta":{"next_cursor":["a"]}}})", CURSOR},
           Case{R"({"result":{"meta":{"next_cursor":{}}}})", CURSOR},
       }) {
    try {
      parse_log_page_response(json::parse(c.response));
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run; an exception of an unexpected type would end the test
      // instead.
      ADD_FAILURE() << c.response;
    } catch (const QuvelaApiInvalidResponseError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.response;
    }
  }
}

// Absent and null members are equal here: both give no records or no cursor. An empty cursor also
// reads as none, yet a single space is kept as a real one. Records are not checked for type, so 1,
// "a", [], null and {} count as five.
TEST(LogPageTest, ValidPagesGiveRecordsAndCursor) {
  struct Case {
    std::string_view response;
    std::size_t records_count;
    std::optional<std::string> next_cursor;
  };
  for (const auto& c : {
           Case{R"({"result":{}})", 0, std::nullopt},
           Case{R"({"result":{"data":null,"meta":null}})", 0, std::nullopt},
           Case{R"({"result":{"data":[],"meta":{}}})", 0, std::nullopt},
           Case{R"({"result":{"data":[{}],"meta":{"next_cursor":null}}})", 1, std::nullopt},
           Case{R"({"result":{"data":[{}],"meta":{"next_cursor":""}}})", 1, std::nullopt},
           Case{R"({"result":{"data":[1,"a",[],null,{}],"meta":{"next_cursor":"c2"}}})", 5, "c2"},
           Case{R"({"other":1,"result":{"data":[{"id":"1"}],"meta":{"next_cursor":" "}}})", 1, " "},
       }) {
    const LogPage page = LogPage::from_response(json::parse(c.response));
    EXPECT_EQ(page.records_count(), c.records_count) << c.response;
    // The count and the sequence are separate accessors and have to agree.
    EXPECT_EQ(page.records().size(), c.records_count) << c.response;
    EXPECT_EQ(page.next_cursor(), c.next_cursor) << c.response;
  }
}

TEST(LogPageTest, DefaultPageIsEmptyWithoutCursor) {
  const LogPage page;
  EXPECT_EQ(page.records_count(), 0u);
  EXPECT_EQ(page.next_cursor(), std::nullopt);
  EXPECT_TRUE(page.records().empty());
  // The response of a default page is an empty object, which parse_log_page_response would refuse
  // because its result is missing.
  EXPECT_EQ(page.response(), json::Value(json::Object{}));
}

TEST(LogPageTest, RecordsAndResponsePassUntouchedAndSurviveCopies) {
  const std::string body =
      R"({"extra":{"k":[1]},"result":{"data":[{"id":"a","createdAt":"2025-12-01T00:00:00Z"},7,"s",[1,2]],)"
      R"("meta":{"next_cursor":"n"}}})";
  const json::Value response = json::parse(body);
  // The loop variable is taken by value because the list's elements are const and reset() needs an
  // optional it can change.
  for (std::optional<LogPage> original :
       {std::optional(LogPage::from_response(response)), std::optional(LogPage::from_body(body))}) {
    const LogPage copy = *original;
    original.reset();
    EXPECT_EQ(copy.response(), response);
    // Both finds succeed because the body above holds these keys; with another body a null pointer
    // would be dereferenced here.
    EXPECT_EQ(json::Value(copy.records()), *response.find("result")->find("data"));
    EXPECT_EQ(copy.next_cursor(), "n");
  }
}

// A page read from its body keeps the records as text; it must agree with the
// page read from the parsed value on every body, valid or not.
TEST(LogPageTest, PageFromBodyAgreesWithPageFromParsedValue) {
  // Two rows are ordinary literals because they need a real 0xFF byte and a real line feed inside
  // the JSON string; a raw literal would keep the backslash sequences as text.
  for (
      const std::string_view body : {
          R"({"result":{"data":[{"a":1,"a":2},[{"b":"\u00e9\ud83d\ude00"}],"x\"y",-0.5e3,true,null]}})",
          R"({"result":{"data":[ 1 , 2 ] , "meta":{"next_cursor":"c"}}})",
          R"({"result":{"data":[1],"data":[2,3]}})",  // the last "data" counts
          R"({"result":{"data":[1],"data":null}})",
          R"({"result":{"data":[1]},"result":{"data":[4]}})",
          R"({"result":{"data":[1]},"result":{"meta":{}}})",
          R"({"result":{"data":[{"result":{"data":[9]}}]}})",  // the path only counts from the root
          R"({"data":[1],"result":{"x":{"data":[2]},"data":[3]}})",
          R"({"result":{"data":[]}})",
          R"({"result":{"data":{}}})",
          R"([{"result":{"data":[1]}}])",
          R"({"result":{"data":[1,]}})",  // broken inside the records
          R"({"result":{"data":[{"a":1,}]}})",
          R"({"result":{"data":["\x"]}})",
          "{\"result\":{\"data\":[\"\xff\"]}}",
          "{\"result\":{\"data\":[\"a\nb\"]}}",
          R"({"result":{"data":[NaN,-Infinity]}})",
          R"({"result":{"data":[1})",
      }) {
    // Turns either outcome into one string, so a single comparison covers pages and failures. For
    // failures the message is compared, not the exception type.
    const auto describe = [](auto read_page) -> std::string {
      try {
        const LogPage page = read_page();
        // The records are written out inside the try, so a fault that shows only when they are
        // built still counts as an error. A missing cursor appears as "-", which no row uses as a
        // cursor.
        return json::write(json::Value(page.records())) + " " + page.next_cursor().value_or("-");
      } catch (const std::exception& error) {
        return std::string("error ") + error.what();
      }
    };
    const std::string expected =
        describe([&] { return LogPage::from_response(json::parse(body)); });
    const std::string got = describe([&] { return LogPage::from_body(std::string(body)); });
    EXPECT_EQ(got, expected) << body;
  }
}

TEST(LogPageTest, PageFromBodyRefusesNestingBeyondTheLimitInsideRecords) {
  // The root object, the result object and the data list add three levels to the 1000 brackets,
  // 1003 in all. A depth count started afresh at the record would see only 1000.
  const std::string deep = std::string(R"({"result":{"data":[)") + std::string(1000, '[') +
                           std::string(1000, ']') + "]}}";
  EXPECT_THROW(LogPage::from_body(deep), json::JsonParseError);
  EXPECT_THROW(json::parse(deep), json::JsonParseError);
}

// What a hostile Admin API could make a page take is refused, with the page,
// before any of it is handed on: an overlong cursor, more records than were
// asked, an index (or a value outside the records) beyond the bound.
TEST(LogPageTest, HostilePagesAreRefusedBeforeTheyAreHandedOn) {
  const auto page_with_cursor = [](std::size_t bytes) {
    return R"({"result":{"data":[1],"meta":{"next_cursor":")" + std::string(bytes, 'c') + R"("}}})";
  };
  for (const bool from_body : {false, true}) {
    const auto read = [&](const std::string& body) {
      return from_body ? LogPage::from_body(body) : LogPage::from_response(json::parse(body));
    };
    // A cursor of exactly the limit passes and one more byte fails: 64 KiB is 65536 bytes, hence
    // the 65537 in the message below.
    EXPECT_EQ(read(page_with_cursor(MAX_NEXT_CURSOR_BYTES)).next_cursor()->size(),
              MAX_NEXT_CURSOR_BYTES);
    try {
      read(page_with_cursor(MAX_NEXT_CURSOR_BYTES + 1));
      ADD_FAILURE() << "an overlong cursor was accepted";
    } catch (const QuvelaApiInvalidResponseError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Quvela Admin API log response result.meta.next_cursor is longer than the limit "
                "of 64 KiB: bytes=65537.");
    }
  }

  // "0,0,...,0": `count` zeros.
  const auto zeros = [](std::size_t count) {
    // For a count of 3 this makes five commas, and the loop puts zeros at 0, 2 and 4: "0,0,0". The
    // count must be at least 1, since 2 * 0 - 1 wraps round to a huge unsigned size.
    std::string text(2 * count - 1, ',');
    for (std::size_t i = 0; i < text.size(); i += 2) text[i] = '0';
    return text;
  };
  const auto page_of_zeros = [&](std::size_t count) {
    return R"({"result":{"data":[)" + zeros(count) + "]}}";
  };
  const PageReadLimits asked_100{.max_records = 100};
  EXPECT_EQ(LogPage::from_body(page_of_zeros(100), asked_100).records_count(), 100u);
  // The message names the full number of records even for 400,000, so counting has to go on to the
  // end of the list after the limit of 100 is passed.
  for (const std::size_t count : {std::size_t{101}, std::size_t{400'000}}) {
    try {
      LogPage::from_body(page_of_zeros(count), asked_100);
      ADD_FAILURE() << count << " records were accepted";
    } catch (const QuvelaApiInvalidResponseError& error) {
      EXPECT_EQ(std::string(error.what()), "Quvela Admin API log response result.data holds " +
                                               std::to_string(count) +
                                               " records, more than the 100 asked.");
    }
  }

  // With an index bound of 64 KiB: one record of 8,193 numbers, a member
  // beside the records whose values, built, would take as much, and many
  // small records; and what fits.
  const PageReadLimits small_index{.max_records = 100'000, .max_index_bytes = 64 << 10};
  // How many nodes fill the 64 KiB bound: 8192 if a node takes 8 bytes, which makes nodes + 1 the
  // 8,193 numbers named above. The record limit of 100,000 is higher, so it cannot be what refuses
  // these pages.
  const std::size_t nodes = (64 << 10) / sizeof(json::Node);
  for (const std::string& body :
       {R"({"result":{"data":[[)" + zeros(nodes + 1) + "]]}}",
        R"({"result":{"data":[1],"meta":{"junk":[)" + zeros(nodes / 8) + "]}}}",
        page_of_zeros(nodes)}) {
    try {
      LogPage::from_body(body, small_index);
      ADD_FAILURE() << "a page beyond the index bound was accepted";
    } catch (const exceptions::QuvelaApiResponseTooLargeError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Quvela Admin API log response is too large to read: its index passes the limit "
                "of 65536 bytes.");
    }
  }
  // One hundred nodes fewer leave room in the bound for what the index holds besides the numbers.
  // The inner list is a single record, however many numbers it has.
  EXPECT_EQ(LogPage::from_body(R"({"result":{"data":[[)" + zeros(nodes - 100) + "]]}}", small_index)
                .records_count(),
            1u);
}

}  // namespace
}  // namespace qls::api_client
