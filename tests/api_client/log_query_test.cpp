/*
 * Checks how a LogQuery is built, limited, copied and written as the JSON body of a log request.
 * Bodies are compared as exact text, so key order, spacing and escaping are part of what is fixed
 * here. Other tests cover the page size limits, the path for each log type, and with_cursor, which
 * makes the query for a following page.
 */
#include "api_client/log_query.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "api_client/quvela_admin_api_request_builder.hpp"

namespace qls::api_client {
namespace {

using config::QuvelaEndpointsConfig;
using config::QuvelaEndpointTypeConfig;
using utils::NaiveDateTime;

const NaiveDateTime DECEMBER_FIRST = NaiveDateTime::from_fields(2025, 12, 1, 0, 0, 0);
const QuvelaEndpointsConfig AUDIT_ADMIN{QuvelaEndpointTypeConfig::AUDIT, "admin"};

// filterBy and cursor are left out altogether when unset, not written as null or as an empty
// object. The plain query also shows the default page size of 100.
TEST(LogQueryTest, BodiesAsSentAreExact) {
  const LogQuery first_page_plain =
      LogQuery::from_endpoint_config({QuvelaEndpointTypeConfig::AUDIT});
  const LogQuery first_page = LogQuery::from_endpoint_config(AUDIT_ADMIN, 100, DECEMBER_FIRST);
  const LogQuery next_page = first_page.with_cursor("page-2");
  const LogQuery resumed =
      LogQuery::from_endpoint_config(AUDIT_ADMIN, 100, std::nullopt, std::nullopt, "page-9");
  struct Case {
    // Held by reference, so each case must name a query that outlives the loop, as the locals
    // above do.
    const LogQuery& query;
    std::string_view body;
  };
  for (const auto& c : {
           Case{first_page_plain,
                R"({"perPage":100,"sortBy":{"sortField":"createdAt","sortOrder":"asc"}})"},
           Case{first_page,
                R"({"perPage":100,"sortBy":{"sortField":"createdAt","sortOrder":"asc"},)"
                R"("filterBy":{"from":"2025-12-01 00:00:00","search":"admin"}})"},
           Case{next_page,
                R"({"perPage":100,"sortBy":{"sortField":"createdAt","sortOrder":"asc"},)"
                R"("filterBy":{"from":"2025-12-01 00:00:00","search":"admin"},"cursor":"page-2"})"},
           Case{resumed, R"({"perPage":100,"sortBy":{"sortField":"createdAt","sortOrder":"asc"},)"
                         R"("filterBy":{"search":"admin"},"cursor":"page-9"})"},
       }) {
    EXPECT_EQ(c.query.to_json(), c.body);
    // The free function must give the same bytes as the method.
    EXPECT_EQ(serialize_log_query(c.query), c.body);
  }
}

TEST(LogQueryTest, FilterByHoldsFromToSearchInOrderAndOnlyWhenPresent) {
  struct Case {
    LogFilters filters;
    std::string_view body_tail;
  };
  const NaiveDateTime end = NaiveDateTime::from_fields(2025, 12, 31, 23, 59, 59);
  for (
      const auto& c : {
          // Presence decides, not content: an empty search string is still written, while an unset
          // one leaves no key.
          Case{{}, R"(}})"},
          Case{{.search = ""}, R"(},"filterBy":{"search":""}})"},
          Case{{.to_datetime = end}, R"(},"filterBy":{"to":"2025-12-31 23:59:59"}})"},
          Case{
              {DECEMBER_FIRST, end, "x"},
              R"(},"filterBy":{"from":"2025-12-01 00:00:00","to":"2025-12-31 23:59:59","search":"x"}})"},
      }) {
    // Comparing only the end of the body leaves page size and sort order to the exact test above.
    const std::string body = LogQuery(QuvelaEndpointTypeConfig::PHONE, c.filters, 15).to_json();
    EXPECT_TRUE(body.ends_with(c.body_tail)) << body;
  }
}

TEST(LogQueryTest, StringsUseOnlyTheMinimalEscapesAndStayUtf8) {
  // The letters after \x1b, \x01 and \x7f are j, k and l because a hex digit there would be read
  // as part of the escape.
  const std::string search =
      "a\"b\\c/d\te\nf\rg\bh\fi\x1bj\x01k\x7fl"
      "\xC3\xAB"
      "\xE2\x82\xAC"
      "\xF0\x9F\x98\x80";
  const LogQuery query(QuvelaEndpointTypeConfig::ACTIVITY, {.search = search}, 1000, "");
  EXPECT_EQ(query.to_json(),
            R"({"perPage":1000,"sortBy":{"sortField":"createdAt","sortOrder":"asc"},)"
            R"("filterBy":{"search":"a\"b\\c/d\te\nf\rg\bh\fi\u001bj\u0001k)"
            "\x7fl\xC3\xAB\xE2\x82\xAC\xF0\x9F\x98\x80"
            R"("},"cursor":""})");
}

TEST(LogQueryTest, PerPageBoundsAreInclusive) {
  EXPECT_EQ(LogQuery(QuvelaEndpointTypeConfig::AUDIT, {}, 15).per_page(), 15);
  EXPECT_EQ(LogQuery(QuvelaEndpointTypeConfig::AUDIT, {}, 1000).per_page(), 1000);
  struct Case {
    std::int64_t per_page;
    std::string_view message;
  };
  // Values just outside the limits, 14 and 1001, must fail while 15 and 1000 pass above. The error
  // comes from building the query, so a bad size does not get as far as a request body.
  for (const auto& c : {Case{14, "Log query per_page must be greater than or equal to 15."},
                        Case{-5, "Log query per_page must be greater than or equal to 15."},
                        Case{1001, "Log query per_page must be less than or equal to 1000."}}) {
    try {
      LogQuery::from_endpoint_config(AUDIT_ADMIN, c.per_page);
      ADD_FAILURE() << c.per_page;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(LogQueryTest, EndpointPaths) {
  struct Case {
    QuvelaEndpointTypeConfig type;
    std::string_view path;
  };
  for (const auto& c :
       {Case{QuvelaEndpointTypeConfig::ACTIVITY, "/api/admin/logs/activity"},
        Case{QuvelaEndpointTypeConfig::AUDIT, "/api/admin/logs/audit"},
        Case{QuvelaEndpointTypeConfig::AUTHENTICATION, "/api/admin/logs/authentication"},
        Case{QuvelaEndpointTypeConfig::PHONE, "/api/admin/logs/phone"}}) {
    EXPECT_EQ(LogQuery(c.type).endpoint_path(), c.path);
  }
}

TEST(LogQueryTest, WithCursorCopiesEverythingElseAndLeavesTheOriginal) {
  const LogQuery original =
      LogQuery::from_endpoint_config(AUDIT_ADMIN, 250, DECEMBER_FIRST, std::nullopt, "page-1");
  const LogQuery next = original.with_cursor("page-2");
  // Passing no cursor removes the old one, which gives the query for the first page again with the
  // same filters and size.
  const LogQuery restarted = original.with_cursor(std::nullopt);
  EXPECT_EQ(original.cursor(), "page-1");
  EXPECT_EQ(next.cursor(), "page-2");
  EXPECT_EQ(restarted.cursor(), std::nullopt);
  for (const LogQuery* q : {&next, &restarted}) {
    EXPECT_EQ(q->endpoint_type(), QuvelaEndpointTypeConfig::AUDIT);
    EXPECT_EQ(q->per_page(), 250);
    EXPECT_EQ(q->filters(), original.filters());
  }
  // A plain text search is enough, since no other key or value in this body contains the word
  // "cursor".
  EXPECT_EQ(restarted.to_json().find("cursor"), std::string::npos);
}

}  // namespace
}  // namespace qls::api_client
