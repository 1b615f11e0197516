// What an HTTP target's requests carry, byte for byte: HEC events, bulk
// items with their record ids, NDJSON lines as a TCP target gets them; and
// how a batch's units are cut into requests.
#include "siem/http/http_bodies.hpp"

#include <gtest/gtest.h>

#include "exceptions/exceptions.hpp"
#include "siem/http/http_log_sender.hpp"
#include "siem/support/batches.hpp"
#include "utils/value_sequence.hpp"

namespace qls::siem {
namespace {

using config::HttpTargetKind;
using config::QuvelaEndpointTypeConfig;
using testing_support::json_batch_of;

// A record with every kind of hostile text, its createdAt in microseconds.
const char* const HOSTILE =
    R"({"id":"r1","createdAt":"2024-12-01T10:00:00.123456Z","m":"a\nb \"q\" \\ \u0000 é"})";
const char* const PLAIN = R"({"id":"r2"})";  // no event time

// The index default applies to ELASTICSEARCH alone, so a SPLUNK_HEC target built without an index
// stays without one and its events can be checked for the missing key. The {endpoint_type}
// placeholders are filled in per batch, for example "quvela-audit".
config::TargetConfig http_target(HttpTargetKind kind, config::TargetFormat format,
                                 std::optional<std::string> index = std::nullopt,
                                 config::TargetEnvelope envelope = config::TargetEnvelope::BARE) {
  if (!index && kind == HttpTargetKind::ELASTICSEARCH) index = "quvela-{endpoint_type}";
  return {"h", 443,
          config::HttpTargetSettings{.kind = kind,
                                     .url = "https://h",
                                     .token = "t",
                                     .index = index,
                                     .sourcetype = "quvela:{endpoint_type}"},
          format, envelope};
}

// Copies each unit into its own string, so the result outlives the batch, which is often a
// temporary in the calls below. A unit keeps its closing line feed, and for bulk items it spans
// two lines.
std::vector<std::string> units(const FormattedBatch& batch) {
  std::vector<std::string> out;
  for (const auto line : batch.lines()) out.emplace_back(line);
  return out;
}

// A JSON payload is embedded as an object with its bytes unchanged, while a CEF payload becomes a
// JSON string.
TEST(HttpBodies, HecEventsCarryTimeHostMetadataAndThePayload) {
  const auto batch = json_batch_of({HOSTILE, PLAIN}, QuvelaEndpointTypeConfig::AUDIT);
  // The space in "collector 01" makes the host unfit, so the events carry "-" just as a syslog
  // header would.
  const HttpBodyFormatter json(
      http_target(HttpTargetKind::SPLUNK_HEC, config::TargetFormat::JSON, "sec-{endpoint_type}"),
      "collector 01");
  // The time is the record's createdAt in epoch seconds cut to milliseconds, .123456 becoming
  // .123. PLAIN has no event time, so its event leaves out the "time" key instead of holding a
  // null or the current time.
  EXPECT_EQ(
      units(json.format_batch(batch)),
      (std::vector<std::string>{
          std::string(R"({"time":1733047200.123,"host":"-","source":"quvela-log-sync",)") +
              R"("sourcetype":"quvela:audit","index":"sec-audit","event":)" + HOSTILE + "}\n",
          std::string(R"({"host":"-","source":"quvela-log-sync","sourcetype":"quvela:audit",)") +
              R"("index":"sec-audit","event":)" + PLAIN + "}\n"}));
  EXPECT_EQ(json.payload_description(), "JSON log payloads");

  // Without a configured index the event has no "index" key at all.
  const HttpBodyFormatter cef(http_target(HttpTargetKind::SPLUNK_HEC, config::TargetFormat::CEF),
                              "collector01");
  const auto cef_units = units(cef.format_batch(json_batch_of({PLAIN})));
  ASSERT_EQ(cef_units.size(), 1u);
  EXPECT_TRUE(cef_units[0].starts_with(
      R"({"host":"collector01","source":"quvela-log-sync","sourcetype":"quvela:authentication","event":"CEF:1|Quvela|Quvela Admin API|-|authentication.unknown|)"))
      << cef_units[0];
  EXPECT_TRUE(cef_units[0].ends_with("\"}\n")) << cef_units[0];
  // The CEF text of a hostile record, as a JSON string.
  const BatchFormatter cef_lines(config::TargetFormat::CEF, config::TargetEnvelope::BARE,
                                 LineFraming::NONE, "collector01");
  // The expected event is built from the bare CEF line without framing, then encoded by the
  // general JSON writer. This checks that the backslashes of the CEF escapes are escaped once more
  // for JSON.
  const std::string cef_text = cef_lines.format_batch(json_batch_of({HOSTILE})).text;
  EXPECT_EQ(units(cef.format_batch(json_batch_of({HOSTILE})))[0],
            R"({"time":1733047200.123,"host":"collector01","source":"quvela-log-sync",)"
            R"("sourcetype":"quvela:authentication","event":)" +
                utils::json::write(utils::json::Value(cef_text)) + "}\n");
}

// Each unit is an action line followed by a document line. Elasticsearch rejects a "create" whose
// id already exists, so ids that depend on the record keep a batch sent twice from storing its
// records twice.
TEST(HttpBodies, BulkItemsCreateDocumentsUnderTheRecordsIds) {
  const auto batch = json_batch_of({HOSTILE, PLAIN}, QuvelaEndpointTypeConfig::AUDIT);
  // The id comes from the endpoint type and the record's JSON text. The same value is expected
  // below in both the JSON and the CEF item, so changing how it is derived would give records
  // already stored new ids.
  EXPECT_EQ(bulk_document_id(QuvelaEndpointTypeConfig::AUDIT, PLAIN),
            "42fde245ba3df00194e7f766ab14ca66");
  const HttpBodyFormatter json(
      http_target(HttpTargetKind::ELASTICSEARCH, config::TargetFormat::JSON), "h");
  // "@timestamp" follows the same rule as the HEC time: milliseconds are cut, and the key is
  // absent for a record without an event time.
  EXPECT_EQ(
      units(json.format_batch(batch)),
      (std::vector<std::string>{
          std::string(
              R"({"create":{"_index":"quvela-audit","_id":"f739d93d59ab850300cf60c4e9b75d98"}})") +
              "\n" +
              R"({"@timestamp":"2024-12-01T10:00:00.123Z","quvela":{"endpoint_type":"audit","record":)" +
              HOSTILE + "}}\n",
          std::string(
              R"({"create":{"_index":"quvela-audit","_id":"42fde245ba3df00194e7f766ab14ca66"}})") +
              "\n" + R"({"quvela":{"endpoint_type":"audit","record":)" + PLAIN + "}}\n"}));

  // A CEF document keeps the id of the record's JSON payload.
  const HttpBodyFormatter cef(
      http_target(HttpTargetKind::ELASTICSEARCH, config::TargetFormat::CEF, "logs"), "h");
  const auto cef_units =
      units(cef.format_batch(json_batch_of({PLAIN}, QuvelaEndpointTypeConfig::AUDIT)));
  ASSERT_EQ(cef_units.size(), 1u);
  EXPECT_TRUE(cef_units[0].starts_with(
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"42fde245ba3df00194e7f766ab14ca66\"}}\n"
      "{\"message\":\"CEF:1|Quvela|Quvela Admin API|-|audit|Quvela audit event|4|externalId=r2 "))
      << cef_units[0];
  EXPECT_TRUE(cef_units[0].ends_with(R"(","quvela":{"endpoint_type":"audit"}})"
                                     "\n"))
      << cef_units[0];
}

// Records read in place from a page text (marked compact where they are)
// give the same units as the same records held as values.
TEST(HttpBodies, RecordsReadInPlaceGiveTheSameUnits) {
  // The third record has spaces between its tokens, so copying its source text as it stands would
  // differ from the compact form written from values. The text is held by a shared pointer because
  // the record sequence built below reads from it.
  auto text = std::make_shared<std::string>(std::string(R"({"data":[)") + HOSTILE + "," + PLAIN +
                                            R"(,{ "id" : "spaced" }]})");
  utils::json::RawArrayItems items;
  utils::json::ParseOptions options;
  options.raw_array_path = {"data"};
  options.raw_items = &items;
  // Parsing fills items through the pointer in options, so it has to run before items is moved
  // into the sequence.
  utils::json::parse(*text, options);
  const auto in_place = LogBatch::from_shared_records(
      "job-1", QuvelaEndpointTypeConfig::AUDIT,
      std::make_shared<const utils::json::ValueSequence>(text, std::move(items)));
  const auto as_values =
      json_batch_of({HOSTILE, PLAIN, R"({"id":"spaced"})"}, QuvelaEndpointTypeConfig::AUDIT);
  // Bulk units contain the document ids, so equal text also proves that both ways of holding a
  // record lead to the same id.
  for (const auto kind : {HttpTargetKind::SPLUNK_HEC, HttpTargetKind::ELASTICSEARCH})
    for (const auto format : {config::TargetFormat::JSON, config::TargetFormat::CEF}) {
      const HttpBodyFormatter formatter(http_target(kind, format), "h");
      EXPECT_EQ(formatter.format_batch(in_place).text, formatter.format_batch(as_values).text);
    }
}

TEST(HttpBodies, NdjsonLinesAreTheLinesOfATcpTarget) {
  const auto batch = json_batch_of({HOSTILE, PLAIN});
  for (const auto envelope : {config::TargetEnvelope::BARE, config::TargetEnvelope::RFC5424}) {
    for (const auto format : {config::TargetFormat::JSON, config::TargetFormat::CEF}) {
      const HttpBodyFormatter nd(
          http_target(HttpTargetKind::NDJSON, format, std::nullopt, envelope), "collector01");
      const BatchFormatter tcp(format, envelope, LineFraming::LINE_FEED, "collector01");
      const FormattedBatch ours = nd.format_batch(batch);
      const FormattedBatch theirs = tcp.format_batch(batch);
      EXPECT_EQ(ours.text, theirs.text);
      // Equal text could still be divided at different places, and the line ends decide where a
      // batch may be cut into requests.
      EXPECT_EQ(ours.line_ends, theirs.line_ends);
    }
  }
}

TEST(HttpBodies, UnformattableRecordsAreRefusedAsOverTcp) {
  const HttpBodyFormatter hec(http_target(HttpTargetKind::SPLUNK_HEC, config::TargetFormat::JSON),
                              "h");
  // The infinity is built as a value because strict JSON text has no way to write it.
  const auto batch = testing_support::batch_of(
      {utils::json::Value(utils::json::Object{{"n", utils::json::Value(1.0 / 0.0)}})});
  try {
    hec.format_batch(batch);
    // Reached when no exception is thrown, which would otherwise let the test pass.
    FAIL();
  } catch (const exceptions::SiemDeliveryError& e) {
    EXPECT_STREQ(e.what(), "SIEM log payload must be serializable as strict JSON.");
  }
}

TEST(HttpBodies, EpochSecondsAndRequestCuts) {
  // Digits past the milliseconds are dropped, so 999 microseconds give "0.000". Times before 1970
  // keep their sign in front of the whole number, and the last case is the start of year 1.
  const struct {
    std::int64_t micros;
    const char* text;
  } times[] = {{1'733'047'200'123'456, "1733047200.123"},
               {0, "0.000"},
               {999, "0.000"},
               {-1'500'000, "-1.500"},
               {-62'135'596'800'000'000, "-62135596800.000"}};
  for (const auto& t : times) {
    std::string out;
    append_epoch_seconds(out, EventTime(std::chrono::microseconds(t.micros)));
    EXPECT_EQ(out, t.text);
  }
  // Units of 10, 20, 30, 5 and 40 bytes.
  const std::vector<std::size_t> ends = {10, 30, 60, 65, 105};
  // Each cut is the number of units sent once that request is done, so a single 5 means one
  // request with all five units.
  EXPECT_EQ(request_cuts(ends, 1000), (std::vector<std::size_t>{5}));
  // The limit is inclusive: 10 + 20 fills 30 exactly. The next 30 goes alone, 5 + 40 would be too
  // much, and the unit of 40 gets its own request although it exceeds the limit.
  EXPECT_EQ(request_cuts(ends, 30), (std::vector<std::size_t>{2, 3, 4, 5}));
  // Here 30 + 5 fits exactly, so units three and four share a request and the cuts are 2, 4 and 5.
  EXPECT_EQ(request_cuts(ends, 35), (std::vector<std::size_t>{2, 4, 5}));
  // Units over the limit are sent one by one, neither dropped nor split.
  EXPECT_EQ(request_cuts(ends, 5), (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  // No units means no requests, not one empty request.
  EXPECT_EQ(request_cuts({}, 5), (std::vector<std::size_t>{}));
  // 36 characters are the 32 hex digits and four hyphens of a UUID in text form.
  EXPECT_EQ(random_uuid().size(), 36u);
  EXPECT_NE(random_uuid(), random_uuid());
}

}  // namespace
}  // namespace qls::siem
