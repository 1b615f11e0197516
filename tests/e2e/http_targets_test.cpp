// The built program delivering to HTTP targets: the HTTP SIEM simulator as
// Splunk's HEC and as Elasticsearch, and a real ClickHouse taking NDJSON.
// Every record of several pages arrives once, byte for byte where the kind
// keeps bytes; a crash after a bulk request creates nothing twice; HEC's
// cursor moves only once every acknowledgement came.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>

#include "support/clickhouse_server.hpp"
#include "support/e2e_environment.hpp"
#include "support/files.hpp"
#include "support/siem_simulator.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = utils::json;
using test_support::SiemSimulator;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string HTTP_TOKEN = "e2e-http-token-7c3e91";

// Records in the compact form the program sends them in, with line breaks,
// quotes, backslashes, non-ASCII text and NUL in their values.
std::vector<std::string> hostile_record_list(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(fmt::format(
        R"({{"id":"authentication-{:05}","createdAt":"2026-12-01T{:02}:{:02}:{:02}.000Z",)"
        R"("event":"auth","status":"denied","note":"line one\nline two\r\n \"q\" \\ )"
        R"(Sécurité 日本 \u0000 nul {}"}})",
        i, (i / 3600) % 24, (i / 60) % 60, i % 60, i));
  return out;
}

std::string jsonl(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& r : records) out += r + "\n";
  return out;
}

// One job reading authentication in pages of 100 into an HTTP target whose
// `target.http` keys are `http` (six spaces in, one a line).
std::string http_job(const std::string& id, const std::string& http) {
  return fmt::format(R"(  - id: {}
    quvela_endpoints:
      - type: authentication
    per_page: 100
    target:
      protocol: HTTP
      format: json
      http:
{}
)",
                     id, http);
}

std::string http_keys(const std::string& kind, const std::string& url,
                      const std::string& more = "") {
  return fmt::format("        kind: {}\n        url: \"{}\"\n        token: E2E_HTTP_TOKEN\n{}",
                     kind, url, more);
}

std::string url_of(const SiemSimulator& sim) {
  return "http://127.0.0.1:" + std::to_string(sim.port());
}

// The simulator holding `count` hostile authentication records; the program
// gets the HTTP token in its environment.
struct HttpSetUp {
  explicit HttpSetUp(int count) : records(hostile_record_list(count)) {
    test_support::write_file(env.dir() / "http-token", HTTP_TOKEN);
    env.start_simulator();
    env.control("POST", "/__control/records/authentication", jsonl(records));
    env.set_program_env("E2E_HTTP_TOKEN", HTTP_TOKEN);
  }
  std::vector<std::string> simulator_args() const {
    return {"--token-file", (env.dir() / "http-token").string()};
  }
  // The program's log and output hold no token.
  void expect_no_token() const {
    EXPECT_THAT(env.program_log(), Not(HasSubstr(HTTP_TOKEN)));
    EXPECT_THAT(read_file(env.dir() / "program.out"), Not(HasSubstr(HTTP_TOKEN)));
    EXPECT_THAT(read_file(env.dir() / "program.err"), Not(HasSubstr(HTTP_TOKEN)));
  }

  E2eEnvironment env;
  const std::vector<std::string> records;
};

std::vector<std::string> strings_of(const json::Value& items, const char* member) {
  std::vector<std::string> out;
  for (const auto& item : items.as_array()) out.push_back(item.find(member)->as_string());
  return out;
}

TEST(HttpTargets, EveryRecordOfSeveralPagesArrivesOnceAtEachKind) {
  constexpr int RECORDS = 350;
  HttpSetUp setup(RECORDS);
  auto& env = setup.env;
  auto args = setup.simulator_args();
  SiemSimulator hec("splunk_hec", [&] {
    auto a = args;
    a.push_back("--acknowledgement");
    return a;
  }());
  SiemSimulator es("elasticsearch", args);
  auto nd_args = args;
  nd_args.push_back("--require-token");
  SiemSimulator nd("ndjson", nd_args);
  env.write_config(
      http_job("hec", http_keys("splunk_hec", url_of(hec), "        acknowledgement: true\n")) +
      http_job("es", http_keys("elasticsearch", url_of(es))) +
      http_job("nd",
               http_keys("ndjson", url_of(nd) + "/ingest", "        max_request_bytes: 16384\n")));

  ASSERT_EQ(env.start_program(false, {"--test-connections"})->wait_for(std::chrono::seconds(60)), 0)
      << read_file(env.dir() / "program.out");
  EXPECT_THAT(read_file(env.dir() / "program.out"),
              HasSubstr(fmt::format("Connection test: job_id=hec target=127.0.0.1:{} "
                                    "protocol=HTTP: OK\n",
                                    hec.port())));
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();

  // HEC: each event's text is the record, byte for byte, once.
  EXPECT_EQ(strings_of(hec.control("GET", "/__control/events"), "event_text"), setup.records);
  EXPECT_EQ(hec.stat("acks_pending"), 0);
  // Elasticsearch: each document holds the record, byte for byte, once.
  const json::Value documents = es.control("GET", "/__control/documents");
  std::vector<std::string> expected_documents;
  for (int i = 0; i < RECORDS; ++i)
    expected_documents.push_back(fmt::format(
        R"({{"@timestamp":"2026-12-01T{:02}:{:02}:{:02}.000Z","quvela":{{"endpoint_type":)"
        R"("authentication","record":{}}}}})",
        (i / 3600) % 24, (i / 60) % 60, i % 60, setup.records[i]));
  EXPECT_EQ(strings_of(documents, "source"), expected_documents);
  const std::vector<std::string> ids = strings_of(documents, "_id");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(),
            static_cast<std::size_t>(RECORDS));
  // NDJSON: the lines of a TCP target, in order, in requests of at most 16 KiB.
  std::string received;
  for (const auto& body : strings_of(nd.control("GET", "/__control/bodies"), "body"))
    received += body;
  EXPECT_EQ(received, jsonl(setup.records));
  EXPECT_GT(nd.stat("bodies"), 4);

  EXPECT_THAT(env.program_log(),
              HasSubstr(fmt::format("Sent SIEM log payloads to target: hostname=127.0.0.1 "
                                    "port={} format=json envelope=bare payloads=100 bytes=",
                                    es.port())));
  // Nothing new: a second run sends nothing.
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(hec.stat("events"), RECORDS);
  EXPECT_EQ(es.stat("items"), RECORDS);
  EXPECT_EQ(nd.stat("lines"), RECORDS);
  setup.expect_no_token();
}

// The program killed once the second bulk request was taken and before its
// answer came (so before that page's cursor was saved): the next run sends the
// page again, each of its items answers 409, and the index holds each record
// once.
TEST(HttpTargets, ElasticsearchHoldsEachRecordOnceAcrossACrashBeforeTheCursorIsSaved) {
  constexpr int RECORDS = 350;
  HttpSetUp setup(RECORDS);
  auto& env = setup.env;
  SiemSimulator es("elasticsearch", setup.simulator_args());
  env.write_config(http_job("es", http_keys("elasticsearch", url_of(es))));
  es.fault(R"({"endpoint":"bulk","after":1,"delay_ms":60000})");

  auto program = env.start_program(true);
  ASSERT_TRUE(eventually([&] { return es.stat("documents") == 200; }, std::chrono::seconds(30)))
      << env.program_log();
  program->signal(SIGKILL);
  ASSERT_EQ(program->wait_for(std::chrono::seconds(10)), 128 + SIGKILL);
  const std::string first_cursor = env.saved_cursor("authentication");
  EXPECT_NE(first_cursor, "");  // the first page's

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(es.stat("conflicts"), 100);  // the resent page: every item was there
  EXPECT_EQ(es.stat("items"), 450);
  const json::Value documents = es.control("GET", "/__control/documents");
  ASSERT_EQ(documents.as_array().size(), static_cast<std::size_t>(RECORDS));
  for (int i = 0; i < RECORDS; ++i)
    EXPECT_THAT(documents.as_array()[i].find("source")->as_string(),
                HasSubstr(setup.records[i] + "}}"));
  EXPECT_NE(env.saved_cursor("authentication"), first_cursor);
}

// The first page: a busy answer tried again, its acknowledgement late (the
// cursor waits for it); the second page's acknowledgement never comes, so the
// run fails after the time-out without its cursor, and the next run sends it
// again.
TEST(HttpTargets, HecCursorMovesOnlyOnceEveryAcknowledgementCame) {
  constexpr int RECORDS = 350;
  HttpSetUp setup(RECORDS);
  auto& env = setup.env;
  auto args = setup.simulator_args();
  args.push_back("--acknowledgement");
  SiemSimulator hec("splunk_hec", args);
  env.write_config(http_job(
      "hec", http_keys("splunk_hec", url_of(hec),
                       "        acknowledgement: true\n        ack_timeout_seconds: 2\n")));
  hec.fault(R"([{"endpoint":"event","status":503,"retry_after":"0"},
               {"endpoint":"event","ack_delay_ms":1000},
               {"endpoint":"event","ack_never":true}])");

  auto program = env.start_program(true);
  ASSERT_TRUE(eventually([&] { return hec.stat("events") == 100; }, std::chrono::seconds(30)));
  EXPECT_EQ(env.saved_cursor("authentication"), "");  // taken, not yet acknowledged
  ASSERT_EQ(program->wait_for(std::chrono::seconds(60)), 1) << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "error=Failed to send JSON log payloads to SIEM target 127.0.0.1:{}. The "
                       "collector did not acknowledge 1 request(s) (ackId 1) within 2 s.",
                       hec.port())));
  EXPECT_EQ(hec.stat("events"), 200);
  const std::string first_cursor = env.saved_cursor("authentication");
  EXPECT_NE(first_cursor, "");

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  std::vector<std::string> expected = setup.records;
  expected.insert(expected.begin() + 200, setup.records.begin() + 100,
                  setup.records.begin() + 200);  // the second page twice: at least once
  EXPECT_EQ(strings_of(hec.control("GET", "/__control/events"), "event_text"), expected);
  EXPECT_EQ(hec.stat("acks_pending"), 1);  // only the one that never came
  setup.expect_no_token();
}

// NDJSON into a real ClickHouse: the records of several pages read back with
// a SELECT, each once; a body ClickHouse refuses fails the run with its status
// and reason and saves no cursor.
TEST(HttpTargets, NdjsonIntoClickHouseArrivesOnceAndARefusedBodySavesNoCursor) {
  if (!test_support::clickhouse_available()) GTEST_SKIP() << "clickhouse-server not installed";
  constexpr int RECORDS = 350;
  HttpSetUp setup(RECORDS);
  auto& env = setup.env;
  const test_support::ClickHouseServer clickhouse;
  clickhouse.must(
      "CREATE TABLE auth (id String, createdAt String, note String) ENGINE = MergeTree "
      "ORDER BY id");
  clickhouse.must("CREATE TABLE strict (id String, status UInt8) ENGINE = Memory");
  const std::string base = "http://127.0.0.1:" + std::to_string(clickhouse.http_port()) + "/";
  const auto insert_url = [&](const std::string& table) {
    return base + "?query=" +
           test_support::percent_encode("INSERT INTO " + table + " FORMAT JSONEachRow") +
           "&input_format_skip_unknown_fields=1";
  };
  env.write_config(http_job(
      "ch", fmt::format("        kind: ndjson\n        url: \"{}\"\n", insert_url("auth"))));
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(clickhouse.must("SELECT count(), uniqExact(id) FROM auth FORMAT TSV"), "350\t350\n");
  std::istringstream rows(
      clickhouse.must("SELECT id, note FROM auth ORDER BY id FORMAT JSONEachRow"));
  int i = 0;
  for (std::string row; std::getline(rows, row); ++i) {
    const json::Value expected = json::parse(setup.records.at(i));
    const json::Value got = json::parse(row);
    EXPECT_EQ(*got.find("id"), *expected.find("id"));
    EXPECT_EQ(*got.find("note"), *expected.find("note")) << row;
  }
  EXPECT_EQ(i, RECORDS);

  // "status" is text, which a UInt8 column refuses: the first body fails.
  fs::remove_all(env.checkpoints_dir());
  env.write_config(http_job(
      "strict", fmt::format("        kind: ndjson\n        url: \"{}\"\n", insert_url("strict"))));
  ASSERT_EQ(env.run_program(true), 1) << env.program_log();
  EXPECT_THAT(env.program_log(),
              HasSubstr(fmt::format("error=Failed to send JSON log payloads to SIEM target "
                                    "127.0.0.1:{}. HTTP 500 from POST {}: Code: 27",
                                    clickhouse.http_port(), base)));
  EXPECT_THAT(env.program_log(), HasSubstr("Cannot parse input"));
  EXPECT_THAT(env.program_log(), Not(HasSubstr("query=")));
  EXPECT_EQ(env.saved_cursor("authentication"), "");
  EXPECT_EQ(clickhouse.must("SELECT count() FROM strict FORMAT TSV"), "0\n");
}

}  // namespace
}  // namespace qls::e2e
