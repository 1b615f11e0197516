// The HTTP SIEM simulator's documented behaviours that the program's HTTP
// targets rely on in their tests: the collector's codes, channels and
// acknowledgements; bulk items, 409 on a resent create and the documents
// kept; and the private ClickHouse the NDJSON tests write to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/clickhouse_server.hpp"
#include "support/siem_simulator.hpp"

namespace {

namespace json = qls::utils::json;
using qls::test_support::ClickHouseServer;
using qls::test_support::http_request;
using qls::test_support::SiemSimulator;
using ::testing::HasSubstr;

// Has the GUID form the simulator asks for; the refusal table below shows that "not-a-guid" gets
// code 11 instead.
constexpr const char* CHANNEL = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Both constants are whole header lines, because http_request takes each header as one "Name:
// value" string.
const std::string HEC_AUTH = "Authorization: Splunk test-http-token";
const std::string HEC_CHANNEL = std::string("X-Splunk-Request-Channel: ") + CHANNEL;

// A body that is not JSON makes parse throw, which fails the test at this point.
json::Value body_of(const qls::test_support::HttpAnswer& answer) {
  return json::parse(answer.body);
}

// Each row passes one check more than the row before it, so the table also fixes the order of the
// checks: token present, scheme, token value, channel present, channel form. Only the last row is
// accepted, and its ackId of 0 shows that the refused requests used up no id.
TEST(HecSimulator, RefusesTokensAndChannelsWithTheCollectorsCodes) {
  SiemSimulator hec("splunk_hec", {"--acknowledgement"});
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{}, 401, R"({"text":"Token is required","code":2})"},
      {{"Authorization: Basic abc"}, 401, R"({"text":"Invalid authorization","code":3})"},
      {{"Authorization: Splunk wrong"}, 403, R"({"text":"Invalid token","code":4})"},
      {{HEC_AUTH}, 400, R"({"text":"Data channel is missing","code":10})"},
      {{HEC_AUTH, "X-Splunk-Request-Channel: not-a-guid"},
       400,
       R"({"text":"Invalid data channel","code":11})"},
      {{HEC_AUTH, HEC_CHANNEL}, 200, R"({"text":"Success","code":0,"ackId":0})"},
  };
  for (const Case& c : cases) {
    // The body is the same for every row, so the headers alone decide the answer.
    const auto answer = http_request(hec.port(), "POST", "/services/collector/event",
                                     R"({"event":"x"})", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.answer;
    // Compares the body as text, so key order and spacing count as well as the values.
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST(HecSimulator, KeepsEventTextsAndReportsAcknowledgementsOnceWhenTheyAreTrue) {
  SiemSimulator hec("splunk_hec", {"--acknowledgement"});
  const std::string event = R"({"a":"line\nbreak \"q\" \\ \u0000 é","n":[1,{"}":"]"}]})";
  // This helper and acks send the same channel header, so ids are asked about on the channel that
  // received them.
  auto send = [&](const std::string& body) {
    return http_request(hec.port(), "POST", "/services/collector/event", body,
                        {HEC_AUTH, HEC_CHANNEL});
  };
  auto acks = [&](const std::string& ids) {
    return http_request(hec.port(), "POST", "/services/collector/ack", "{\"acks\":" + ids + "}",
                        {HEC_AUTH, HEC_CHANNEL})
        .body;
  };
  // Two events in one body get a single ackId: ids count requests, not events.
  EXPECT_THAT(send("{\"time\":1.5,\"event\":" + event + "}\n{\"event\":\"two\"}").body,
              HasSubstr("\"ackId\":0"));
  // The array holds one fault per coming request, used in order: "late" gets the 300 ms delay and
  // "never" gets no acknowledgement.
  hec.fault(R"([{"endpoint":"event","ack_delay_ms":300},{"endpoint":"event","ack_never":true}])");
  EXPECT_THAT(send(R"({"event":"late"})").body, HasSubstr("\"ackId\":1"));
  EXPECT_THAT(send(R"({"event":"never"})").body, HasSubstr("\"ackId\":2"));
  // Id 0 was sent before the faults and is true at once. Id 1 is false only while its 300 ms are
  // running, so nothing slow may come between its send and this line.
  EXPECT_EQ(acks("[0,1,2]"), R"({"acks":{"0":true,"1":false,"2":false}})");
  EXPECT_EQ(acks("[0]"), R"({"acks":{"0":false}})");  // reported once, then forgotten
  // Waits 50 ms longer than the delay of id 1. That id was already reported as false, so only a
  // true report makes the simulator forget an id.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(acks("[1,2]"), R"({"acks":{"1":true,"2":false}})");

  const json::Value events = hec.control("GET", "/__control/events");
  // Two events from the first request plus "late" and "never": an event is kept whether or not its
  // acknowledgement ever comes.
  ASSERT_EQ(events.as_array().size(), 4u);
  // The text must come back exactly as sent, with its escapes neither decoded nor rewritten.
  EXPECT_EQ(events.as_array()[0].find("event_text")->as_string(), event);
  EXPECT_EQ(events.as_array()[0].find("time")->as_double(), 1.5);
  // The quotes belong to the kept text, because it is the JSON of the event and not the string's
  // value.
  EXPECT_EQ(events.as_array()[1].find("event_text")->as_string(), "\"two\"");

  // A single object sets a fault for one request; the send after this one is handled normally
  // again.
  hec.fault(R"({"endpoint":"event","status":503})");
  const auto busy = send(R"({"event":"x"})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"text":"Server is busy","code":9})");
  // The two events stand side by side with no newline. The blank one is number 1, counted from
  // zero, and the event before it is kept although the answer is 400.
  const auto invalid = send(R"({"event":"kept"}{"event":""})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body,
            R"({"text":"Event field cannot be blank","code":13,"invalid-event-number":1})");
  // Four from before plus "kept"; the request answered with 503 added none.
  EXPECT_EQ(hec.stat("events"), 5);
}

TEST(BulkSimulator, AnswersEachItemAndKeepsDocumentsByIndexAndId) {
  SiemSimulator es("elasticsearch");
  const std::vector<std::string> headers = {"Authorization: ApiKey test-http-token",
                                            "Content-Type: application/x-ndjson"};
  const std::string body =
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"a\"}}\n{\"m\":\"\\u0000 é\"}\n"
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"b\"}}\n{\"m\":2}\n";
  // Collects the item statuses in answer order. It looks only under "create", so bodies used with
  // it must hold no other action.
  auto items = [](const json::Value& answer) {
    std::vector<std::int64_t> statuses;
    for (const json::Value& item : answer.find("items")->as_array())
      statuses.push_back(*item.find("create")->find("status")->as_int64());
    return statuses;
  };
  // Sends only the content type, without the authorization header. The 201s that follow for the
  // same ids show that this refused request stored nothing.
  EXPECT_EQ(http_request(es.port(), "POST", "/_bulk", body, {headers[1]}).status, 401);
  const json::Value first = body_of(http_request(es.port(), "POST", "/_bulk", body, headers));
  EXPECT_EQ(items(first), (std::vector<std::int64_t>{201, 201}));
  EXPECT_FALSE(first.find("errors")->as_bool());
  // The same ids a second time: each create conflicts, and the first documents stay.
  const json::Value again = body_of(http_request(es.port(), "POST", "/_bulk", body, headers));
  EXPECT_EQ(items(again), (std::vector<std::int64_t>{409, 409}));
  EXPECT_EQ(
      again.find("items")->as_array()[0].find("create")->find("error")->find("type")->as_string(),
      "version_conflict_engine_exception");

  // Sets a status for each item by position: "c" gets 429 and "d" gets 400.
  es.fault(R"({"endpoint":"bulk","items":[429,400]})");
  const std::string more =
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"c\"}}\n{}\n{\"create\":{\"_index\":\"logs\",\"_"
      "id\":\"d\"}}\n{}\n";
  EXPECT_EQ(items(body_of(http_request(es.port(), "POST", "/_bulk", more, headers))),
            (std::vector<std::int64_t>{429, 400}));
  // Here the request as a whole fails, so the 429 is the HTTP status and not one inside an item.
  es.fault(R"({"endpoint":"bulk","status":429,"retry_after":"2"})");
  const auto throttled = http_request(es.port(), "POST", "/_bulk", more, headers);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_THAT(throttled.head, HasSubstr("Retry-After: 2"));

  const json::Value documents = es.control("GET", "/__control/documents");
  // Only "a" and "b" are left: the conflicts added no copies, and "c" and "d" were refused both
  // times.
  ASSERT_EQ(documents.as_array().size(), 2u);
  EXPECT_EQ(documents.as_array()[0].find("source")->as_string(), "{\"m\":\"\\u0000 é\"}");
  // Conflicts are counted per item, so the one resent request counts twice.
  EXPECT_EQ(es.stat("conflicts"), 2);
}

TEST(ClickHouseFixture, RunsAPrivateServerThatTakesJsonEachRow) {
  if (!qls::test_support::clickhouse_available()) GTEST_SKIP() << "clickhouse-server not installed";
  const ClickHouseServer clickhouse;
  clickhouse.must("CREATE TABLE t (id String, n Int64) ENGINE = MergeTree ORDER BY id");
  const auto inserted =
      clickhouse.insert("INSERT INTO t FORMAT JSONEachRow",
                        "{\"id\":\"a\\u0000\",\"n\":1,\"x\":[1]}\n{\"id\":\"é\",\"n\":2}\n");
  // Column x does not exist in t. The valid second row is not stored either, or the final SELECT
  // would show it twice.
  EXPECT_EQ(inserted.status, 500) << "unknown fields are refused unless the query skips them";
  EXPECT_THAT(inserted.body, HasSubstr("Unknown field found while parsing JSONEachRow format: x"));
  // The same rows as before, so the query setting alone makes the difference.
  const std::string rows = "{\"id\":\"a\\u0000\",\"n\":1,\"x\":[1]}\n{\"id\":\"é\",\"n\":2}\n";
  EXPECT_EQ(
      clickhouse
          .insert("INSERT INTO t FORMAT JSONEachRow", rows, "input_format_skip_unknown_fields=1")
          .status,
      200);
  // hex shows the stored bytes: 61 then 00 for "a" and the escaped NUL, and C3A9 for the UTF-8 é.
  EXPECT_EQ(clickhouse.must("SELECT hex(id), n FROM t ORDER BY n FORMAT TSV"),
            "6100\t1\nC3A9\t2\n");
}

}  // namespace
