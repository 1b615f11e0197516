// Formatting cost of SIEM lines (payload + envelope + line feed) per record,
// beside the cost of parsing the same records out of page JSON.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api_client/log_page.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/log_batch.hpp"
#include "utils/json_value.hpp"

namespace {

using qls::config::QuvelaEndpointTypeConfig;
using qls::config::TargetEnvelope;
using qls::config::TargetFormat;
namespace json = qls::utils::json;

// Multiplies the iterations in every items-per-second figure here, so page_text has to put exactly
// this many records in a page.
constexpr int RECORDS_PER_PAGE = 1000;

// The texts are string literals, so the returned pointers stay valid for the whole run. A value
// outside the four cases gives an empty object, which keeps the page valid JSON.
const char* record_text(QuvelaEndpointTypeConfig type) {
  switch (type) {
    case QuvelaEndpointTypeConfig::AUDIT:
      return R"({"id":"e-9","createdAt":"2024-05-01T12:30:45.250Z","event":"User.Delete","activity":"User deleted","actor":{"id":"adm-1","type":"administrator","name":"Ops Admin","email":"ops@example.com"},"affected":"user-5","location":[{"ip":"198.51.100.7","country":"PL"}],"details":{"reason":"cleanup","count":2}})";
    case QuvelaEndpointTypeConfig::ACTIVITY:
      return R"({"id":"7f3c","createdAt":"2024-05-01 12:30:45","event":"User.Update","activity":"User updated","actor":{"id":"42","type":"administrator","name":"Sécurité"},"source":"admin-portal","changes":{"email":{"old":"a@example.com","new":"b@example.com"}}})";
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
      return R"({"id":"a1b2","createdAt":"2024-05-01 12:30:45","status":"DENIED","method":"push","step":"secondary","user":{"id":"u-17","username":"op1","email":"op1@example.com"},"application":{"id":"app-3","name":"VPN","type":"radius","url":"https://vpn.example.com"},"device":{"location":{"ip":"203.0.113.9","country":"DE"},"userAgent":"Mozilla/5.0","osName":"Linux","browser":"Firefox"}})";
    case QuvelaEndpointTypeConfig::PHONE:
      return R"({"id":"p-3","createdAt":"2024-05-01 08:00:00","context":"login","method":"sms","status":"delivered","number":"+1 555 0100","user":{"id":"u-1","username":"op2","status":"active"},"application":{"id":"app-1","name":"Portal","type":"web"},"credits":"2"})";
  }
  return "{}";
}

// Repeats one record for the whole page, so a result describes a single record shape. The comma
// goes before each record but the first, since JSON allows none after the last.
std::string page_text(QuvelaEndpointTypeConfig type) {
  std::string page = R"({"stat":"OK","result":{"data":[)";
  for (int i = 0; i < RECORDS_PER_PAGE; ++i) {
    if (i) page += ',';
    page += record_text(type);
  }
  page += R"(],"next_cursor":"c-2"}})";
  return page;
}

// Neither find is checked for null before it is dereferenced, so page_text has to keep writing
// both "result" and "data". The span refers into page, which therefore has to live until
// from_records returns.
qls::siem::LogBatch batch_of(QuvelaEndpointTypeConfig type) {
  const auto page = json::parse(page_text(type));
  const auto& data = page.find("result")->find("data")->as_array();
  return qls::siem::LogBatch::from_records("bench", type, std::span<const json::Value>(data));
}

// The sender and the label of a (type, format, envelope) argument triple.
struct FormatCase {
  QuvelaEndpointTypeConfig type;
  // Built once per benchmark, before the timed loop, so its construction is not part of the
  // measured cost.
  std::unique_ptr<qls::siem::BatchFormatter> sender;
  std::string label;
};

// Casts the three arguments straight to enums without a range check, so registrations must pass
// type, format and envelope in this order and only values that the enums have.
FormatCase format_case(const benchmark::State& state) {
  const auto type = static_cast<QuvelaEndpointTypeConfig>(state.range(0));
  const auto format = static_cast<TargetFormat>(state.range(1));
  const auto envelope = static_cast<TargetEnvelope>(state.range(2));
  return FormatCase{type,
                    std::make_unique<qls::siem::BatchFormatter>(
                        format, envelope, qls::siem::LineFraming::LINE_FEED, "collector01"),
                    std::string(qls::config::to_text(type)) + "/" +
                        std::string(qls::config::to_text(format)) + "/" +
                        std::string(qls::config::to_text(envelope))};
}

// The batch is parsed before the loop, so the time covers format_batch and the release of the
// lines it returned, not the reading of JSON.
void BM_FormatBatch(benchmark::State& state) {
  const FormatCase c = format_case(state);
  const auto batch = batch_of(c.type);
  for (auto _ : state) {
    auto lines = c.sender->format_batch(batch);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS_PER_PAGE);
  state.SetLabel(c.label);
}

// Reads a single argument, because format and envelope play no part in parsing. The page text is
// built outside the timed loop.
void BM_ParsePage(benchmark::State& state) {
  const auto type = static_cast<QuvelaEndpointTypeConfig>(state.range(0));
  const auto page = page_text(type);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(page));
  state.SetItemsProcessed(state.iterations() * RECORDS_PER_PAGE);
  state.SetLabel(std::string(qls::config::to_text(type)) + "/parse");
}

// What the program does per page on its loop thread: read the body (records
// kept as text), then parse and format each record.
void BM_PageBodyToLines(benchmark::State& state) {
  const FormatCase c = format_case(state);
  const auto body = page_text(c.type);
  for (auto _ : state) {
    // Page, batch and lines are all created and destroyed within an iteration, so their allocation
    // and release count as part of the cost per page.
    const auto page = qls::api_client::LogPage::from_body(body);
    const auto batch =
        qls::siem::LogBatch::from_shared_records("bench", c.type, page.shared_records());
    auto lines = c.sender->format_batch(batch);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS_PER_PAGE);
  // Counts the bytes of the JSON body read, not of the lines written, so the rate is comparable
  // between formats.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.SetLabel(c.label);
}

// Registers 4 x 2 x 3 = 24 triples, in the order in which format_case reads them.
void all_formats(benchmark::internal::Benchmark* b) {
  for (int type = 0; type < 4; ++type)
    for (int format = 0; format < 2; ++format)
      for (int envelope = 0; envelope < 3; ++envelope) b->Args({type, format, envelope});
}

BENCHMARK(BM_FormatBatch)->Apply(all_formats)->Unit(benchmark::kMicrosecond);
// DenseRange includes both ends, so 0 to 3 gives four runs, one per endpoint type.
BENCHMARK(BM_ParsePage)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
// Every endpoint type (activity, audit, authentication, phone) in the two
// variants of the end-to-end benchmark: CEF with rfc5424, JSON bare.
void page_cases(benchmark::internal::Benchmark* b) {
  for (int type = 0; type < 4; ++type) {
    b->Args({type, 1, 0});
    b->Args({type, 0, 2});
  }
}

// Two triples for each of four types make eight runs here, against 24 for BM_FormatBatch.
BENCHMARK(BM_PageBodyToLines)->Apply(page_cases)->Unit(benchmark::kMicrosecond);

}  // namespace
