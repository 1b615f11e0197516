// HttpLogSender against the HTTP SIEM simulator over real sockets: when a
// batch counts as delivered for each kind, which answers are tried again and
// which fail at once, acknowledgements, bulk items, requests cut by size,
// TLS, and the connection probes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "exceptions/exceptions.hpp"
#include "siem/http/http_log_sender.hpp"
#include "siem/support/batches.hpp"
#include "support/run_coroutine.hpp"
#include "support/siem_simulator.hpp"
#include "support/temp_dir.hpp"

namespace qls::siem {
namespace {

namespace fs = std::filesystem;
namespace json = utils::json;
using config::HttpTargetKind;
using test_support::SiemSimulator;
using ::testing::HasSubstr;

// The script runs once per process, on the first call, and its certificates stay until the static
// directory is destroyed at exit. A failed run is remembered too: each later call throws again
// without starting the script a second time.
const fs::path& http_certs() {
  static const test_support::TempDir dir("qls-http-certs");
  static const bool made =
      std::system(("bash '" + std::string(QLS_SOURCE_DIR) + "/scripts/make-test-certs.sh' '" +
                   dir.path().string() + "' >/dev/null 2>&1")
                      .c_str()) == 0;
  if (!made) throw std::runtime_error("cannot make test certificates");
  return dir.path();
}
std::string http_cert(const std::string& name) { return (http_certs() / name).string(); }

// The settings a test varies; the rest as configured by default.
struct HttpSettings {
  // A test names only the fields it changes, through designated initializers, so those must follow
  // the order of declaration here. The default token is the one the simulator accepts; the tests
  // that expect 401 or 403 for the credentials replace or drop it.
  HttpTargetKind kind = HttpTargetKind::SPLUNK_HEC;
  std::string url;
  std::optional<std::string> token = "test-http-token";
  config::TargetTlsConfig tls = {};
  std::int64_t max_request_bytes = config::DEFAULT_HTTP_MAX_REQUEST_BYTES;
  bool acknowledgement = false;
  std::int64_t ack_timeout_seconds = 60;
};

// The port is given beside the URL because the two show up separately in failures: host and port
// name the target at the start of the message, the URL names the request later on. A test that
// passes a different port than its URL holds would get a mixed message.
config::TargetConfig http_target_of(const HttpSettings& s, int port) {
  std::optional<std::string> index;
  // Only the Elasticsearch kind gets an index. The placeholder is filled from the batch's endpoint
  // type, so AUDIT records end up in "quvela-audit".
  if (s.kind == HttpTargetKind::ELASTICSEARCH) index = "quvela-{endpoint_type}";
  return {"127.0.0.1", port,
          config::HttpTargetSettings{.kind = s.kind,
                                     .url = s.url,
                                     .token = s.token,
                                     .tls = s.tls,
                                     .max_request_bytes = s.max_request_bytes,
                                     .request_timeout_seconds = 5,
                                     .index = index,
                                     .acknowledgement = s.acknowledgement,
                                     .ack_timeout_seconds = s.ack_timeout_seconds}};
}

// Records of about 200 bytes, with the texts that break naive writers.
LogBatch http_records(int first, int count) {
  // The result depends on the arguments alone, so a test can rebuild one record of an earlier
  // batch to work out its expected text or id: http_records(5, 1) is the second record of
  // http_records(4, 3). Once parsed, the text holds a real line break, quotes, a backslash, a NUL
  // character and multi-byte UTF-8, which the writer has to escape or pass through again.
  std::vector<json::Value> values;
  for (int i = first; i < first + count; ++i)
    values.push_back(
        json::parse("{\"id\":\"r" + std::to_string(i) +
                    "\",\"createdAt\":\"2024-12-01T10:00:00Z\",\"text\":\"line\\nbreak "
                    "\\\"quoted\\\" back\\\\slash \\u0000 é ünïcödé " +
                    std::string(100, 'x') + "\"}"));
  return testing_support::batch_of(std::move(values), config::QuvelaEndpointTypeConfig::AUDIT);
}

class HttpDelivery : public ::testing::Test {
 protected:
  // Senders made within one test share statistics_, so its counters add up over all of them. Each
  // sender keeps its own connection and channel, which is why tests that check reuse send
  // everything through a single one.
  std::unique_ptr<HttpLogSender> sender(const HttpSettings& s, int port) {
    return std::make_unique<HttpLogSender>(http_target_of(s, port), "collector01", statistics_,
                                           std::chrono::milliseconds(5));
  }
  // The delivery's failure message, or "no error".
  std::string send(HttpLogSender& sender, const LogBatch& batch) {
    return test_support::message_of(test_support::run_to_end(io_, sender.send_log_batch(batch)));
  }
  std::string probe(HttpLogSender& sender) {
    return test_support::message_of(test_support::run_to_end(io_, sender.probe()));
  }
  static std::string url(const SiemSimulator& sim, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(sim.port());
  }
  // Collects one integer per recorded request, in the order the simulator lists them. The name
  // must exist in every request and hold an integer, since the lookups are dereferenced directly.
  static std::vector<std::int64_t> field(const json::Value& requests, const char* name) {
    std::vector<std::int64_t> out;
    for (const auto& r : requests.as_array()) out.push_back(*r.find(name)->as_int64());
    return out;
  }

  // One io_context serves all sends and probes of a test; each is run to its end before the next
  // starts, so nothing overlaps.
  boost::asio::io_context io_;
  std::shared_ptr<SenderStatistics> statistics_ = std::make_shared<SenderStatistics>();
};

TEST_F(HttpDelivery, HecAcknowledgedBatchesGoOverOneConnectionOnTheSendersChannel) {
  SiemSimulator hec("splunk_hec", {"--acknowledgement"});
  const auto s = sender({.url = url(hec), .acknowledgement = true}, hec.port());
  // A fault without "times" is used up by one request, so only the first of the three batches
  // waits 200 ms for its acknowledgement. Three batches need at least one ack query each and the
  // late one at least one more, hence the 4 below.
  hec.fault(R"({"endpoint":"event","ack_delay_ms":200})");
  for (int b = 0; b < 3; ++b) EXPECT_EQ(send(*s, http_records(b * 10, 10)), "no error");
  const json::Value events = hec.control("GET", "/__control/events");
  ASSERT_EQ(events.as_array().size(), 30u);
  const json::Value first = events.as_array()[0];
  EXPECT_EQ(first.find("channel")->as_string(), s->channel());
  EXPECT_EQ(first.find("host")->as_string(), "collector01");
  EXPECT_EQ(first.find("sourcetype")->as_string(), "quvela:audit");
  // 1733047200 is 2024-12-01T10:00:00Z in Unix seconds: the event's time comes from the record's
  // createdAt, not from the moment of sending.
  EXPECT_EQ(first.find("time")->as_double(), 1733047200.0);
  EXPECT_EQ(first.find("event_text")->as_string(), json::write(http_records(0, 1).records()[0]));
  // The connection number is compared over all requests, ack queries included, so a reconnect
  // between a batch and its query would show up as well.
  const auto connections = field(hec.requests(), "connection");
  EXPECT_THAT(connections, ::testing::Each(connections.front()));
  EXPECT_GE(hec.stat("ack_queries"), 4);  // the first batch's ack came late
  EXPECT_EQ(hec.stat("acks_pending"), 0);
  EXPECT_EQ(statistics_->acknowledged_waits(), 3u);
  // Ack queries count as requests on both sides. The equality also shows that every request was
  // answered 200, as any other status would leave the sender's count for "200" short.
  EXPECT_EQ(statistics_->requests().at("200"), static_cast<std::uint64_t>(hec.stat("requests")));
}

TEST_F(HttpDelivery, HecAcknowledgementThatNeverComesFailsTheBatchWhichIsSentAgain) {
  SiemSimulator hec("splunk_hec", {"--acknowledgement"});
  const auto s =
      sender({.url = url(hec), .acknowledgement = true, .ack_timeout_seconds = 1}, hec.port());
  // The event request itself is answered normally, only its ackId is never confirmed. The short
  // timeout of 1 s set above bounds how long this test takes.
  hec.fault(R"({"endpoint":"event","ack_never":true})");
  EXPECT_EQ(
      send(*s, http_records(0, 3)),
      "Failed to send JSON log payloads to SIEM target 127.0.0.1:" + std::to_string(hec.port()) +
          ". The collector did not acknowledge 1 request(s) (ackId 0) within 1 s.");
  EXPECT_EQ(statistics_->timed_out_waits(), 1u);
  // The fault is spent, so the same batch now gets its acknowledgement. The simulator had stored
  // the three events the first time, which gives 3 + 3 = 6.
  EXPECT_EQ(send(*s, http_records(0, 3)), "no error");
  EXPECT_EQ(hec.stat("events"), 6);  // at least once: the unacknowledged events stay
}

TEST_F(HttpDelivery, AnswersTriedAgainAndAnswersThatFailAtOnce) {
  SiemSimulator hec("splunk_hec");
  const std::string prefix =
      "Failed to send JSON log payloads to SIEM target 127.0.0.1:" + std::to_string(hec.port()) +
      ". ";
  const std::string event_url = url(hec) + "/services/collector/event";
  struct Case {
    const char* fault;
    std::string message;
    std::int64_t requests;
  };
  // The last number is how many requests the simulator must have seen. Four 503 answers and then a
  // success make 5 requests, while five 503 answers use up all 5 attempts. A Retry-After of 0
  // keeps the waits short, but on a 401 it does not bring about another attempt. The 400 case has
  // its line break turned into a space and the token masked, so a receiver that echoes the token
  // cannot get it into the message. A 200 with a code other than 0 is a failure.
  const std::vector<Case> cases = {
      {R"({"endpoint":"event","status":503,"retry_after":"0","times":4})", "no error", 5},
      {R"({"endpoint":"event","status":503,"retry_after":"0","times":5})",
       prefix + "HTTP 503 from POST " + event_url +
           " after 5 attempts: {\"text\":\"Server is busy\",\"code\":9}",
       5},
      {R"({"endpoint":"event","status":429,"retry_after":"0"})", "no error", 2},
      {R"({"endpoint":"event","status":502})", "no error", 2},  // back-off without Retry-After
      {R"({"endpoint":"event","status":403})",
       prefix + "HTTP 403 from POST " + event_url + ": {\"text\":\"Invalid token\",\"code\":4}", 1},
      {R"({"endpoint":"event","status":401,"retry_after":"0"})",
       prefix + "HTTP 401 from POST " + event_url +
           ": {\"text\":\"Invalid authorization\",\"code\":3}",
       1},
      {R"({"endpoint":"event","status":400,"body":"line one\nline two test-http-token"})",
       prefix + "HTTP 400 from POST " + event_url + ": line one line two ***", 1},
      {R"({"endpoint":"event","status":200,"body":"{\"text\":\"odd\",\"code\":8}"})",
       prefix + "HTTP 200 from POST " + event_url +
           " without success (code 0): {\"text\":\"odd\",\"code\":8}",
       1},
  };
  for (const Case& c : cases) {
    // Without the reset the request count would run on from the case before and the exact
    // comparison below would fail.
    hec.control("POST", "/__control/reset");
    hec.fault(c.fault);
    const auto s = sender({.url = url(hec)}, hec.port());
    EXPECT_EQ(send(*s, http_records(0, 2)), c.message) << c.fault;
    EXPECT_EQ(hec.stat("requests"), c.requests) << c.fault;
  }
  // No fault is set here: the simulator itself turns the token down.
  const auto wrong = sender({.url = url(hec), .token = "wrong"}, hec.port());
  EXPECT_EQ(send(*wrong, http_records(0, 1)), prefix + "HTTP 403 from POST " + event_url +
                                                  ": {\"text\":\"Invalid token\",\"code\":4}");
  // The test expects nothing to listen on port 1. The text after "got no answer: " is left open,
  // as it is the cause of the failed connection and not wording of this test.
  const auto unreachable = sender({.url = "http://127.0.0.1:1"}, 1);
  const std::string failure = send(*unreachable, http_records(0, 1));
  EXPECT_THAT(failure, HasSubstr("Failed to send JSON log payloads to SIEM target 127.0.0.1:1. "
                                 "The request POST http://127.0.0.1:1/services/collector/event "
                                 "got no answer: "));
}

TEST_F(HttpDelivery, ABatchAboveTheRequestSizeGoesAsSeveralRequestsInOrder) {
  SiemSimulator hec("splunk_hec");
  // Twelve records of a little over 200 bytes come to more than 2,400 bytes, so with at most 1024
  // bytes a body at least three requests are needed.
  const auto s = sender({.url = url(hec), .max_request_bytes = 1024}, hec.port());
  EXPECT_EQ(send(*s, http_records(0, 12)), "no error");
  const json::Value requests = hec.requests();
  EXPECT_GE(requests.as_array().size(), 3u);
  for (const auto bytes : field(requests, "body_bytes")) EXPECT_LE(bytes, 1024);
  const json::Value events = hec.control("GET", "/__control/events");
  ASSERT_EQ(events.as_array().size(), 12u);
  // Events are checked by position, so both the order within a request and the order of the
  // requests matter.
  for (int i = 0; i < 12; ++i)
    EXPECT_THAT(events.as_array()[i].find("event_text")->as_string(),
                HasSubstr("\"id\":\"r" + std::to_string(i) + "\""));

  hec.control("POST", "/__control/reset");
  // "after":1 lets the first request through and makes the second answer 500. That status is not
  // tried again, so the count stops at 2 although the batch needs at least three requests.
  hec.fault(R"({"endpoint":"event","after":1,"status":500})");
  EXPECT_THAT(send(*s, http_records(0, 12)), HasSubstr("HTTP 500 from POST"));
  EXPECT_EQ(hec.stat("requests"), 2);  // the rest of the batch is not sent
}

TEST_F(HttpDelivery, BulkItemsCreatedOrThereAlreadyAreDeliveredAndRejectedOnesSentAgain) {
  SiemSimulator es("elasticsearch");
  const auto s = sender({.kind = HttpTargetKind::ELASTICSEARCH, .url = url(es)}, es.port());
  EXPECT_EQ(send(*s, http_records(0, 4)), "no error");
  EXPECT_EQ(send(*s, http_records(0, 4)), "no error");  // every item 409: there already
  // The document id is derived from the endpoint type and the written record, so sending the same
  // four records again meets the same four ids: no new documents, four conflicts, and still a
  // delivery.
  EXPECT_EQ(es.stat("documents"), 4);
  EXPECT_EQ(es.stat("conflicts"), 4);

  // The batch is r4, r5, r6. The first request stores r5 and rejects the other two; the second
  // carries r4 and r6 and rejects r4; the third carries r4 alone. Items past the end of a fault's
  // list are accepted. This gives the item counts 3, 2, 1 and the storage order r5, r6, r4.
  es.fault(R"([{"endpoint":"bulk","items":[429,null,429]},{"endpoint":"bulk","items":[429]}])");
  EXPECT_EQ(send(*s, http_records(4, 3)), "no error");
  EXPECT_EQ(field(es.requests(), "items"), (std::vector<std::int64_t>{4, 4, 3, 2, 1}));
  const json::Value documents = es.control("GET", "/__control/documents");
  ASSERT_EQ(documents.as_array().size(), 7u);
  EXPECT_EQ(documents.as_array()[4].find("_id")->as_string(),
            bulk_document_id(config::QuvelaEndpointTypeConfig::AUDIT,
                             json::write(http_records(5, 1).records()[0])));  // r5 went first
  EXPECT_EQ(documents.as_array()[0].find("_index")->as_string(), "quvela-audit");

  const std::string prefix =
      "Failed to send JSON log payloads to SIEM target 127.0.0.1:" + std::to_string(es.port()) +
      ". POST " + url(es) + "/_bulk: ";
  // A 400 on an item is final, unlike a 429. Item and record numbers in the message count from 1,
  // so item 2 is r11, whose id is worked out below.
  es.fault(R"({"endpoint":"bulk","items":[null,400]})");
  EXPECT_EQ(send(*s, http_records(10, 2)),
            prefix +
                "item 2 (record 2 of the batch) answered status 400: document_parsing_exception: "
                "[1:42] failed to parse field [quvela.record] of type [keyword] in document with "
                "id '" +
                bulk_document_id(config::QuvelaEndpointTypeConfig::AUDIT,
                                 json::write(http_records(11, 1).records()[0])) +
                "'");
  es.fault(R"({"endpoint":"bulk","items":[429],"times":5})");
  EXPECT_EQ(send(*s, http_records(20, 1)),
            prefix +
                "1 item(s) still answered status 429 after 5 attempts: "
                "es_rejected_execution_exception: rejected execution of coordinating "
                "operation [shard_detail=[simulated]], queue capacity exceeded");
  // Here the whole request is answered 429 rather than one item in it; that is tried again too.
  es.fault(R"({"endpoint":"bulk","status":429,"retry_after":"0"})");
  EXPECT_EQ(send(*s, http_records(30, 1)), "no error");
  const auto wrong =
      sender({.kind = HttpTargetKind::ELASTICSEARCH, .url = url(es), .token = "x"}, es.port());
  // The counter has been running since the simulator started, so only the difference shows that a
  // 401 is not tried again.
  const auto before = es.stat("requests");
  EXPECT_THAT(send(*wrong, http_records(40, 1)),
              HasSubstr("HTTP 401 from POST " + url(es) + "/_bulk: {\"error\":"));
  EXPECT_EQ(es.stat("requests"), before + 1);
}

TEST_F(HttpDelivery, NdjsonBodiesAreTheTcpLinesWithTheBearerToken) {
  SiemSimulator nd("ndjson", {"--require-token"});
  // The query string reaches the receiver in the request target, but the failure message further
  // down names the URL without it.
  const auto s =
      sender({.kind = HttpTargetKind::NDJSON, .url = url(nd) + "/ingest?x=1"}, nd.port());
  EXPECT_EQ(send(*s, http_records(0, 5)), "no error");
  const json::Value bodies = nd.control("GET", "/__control/bodies");
  ASSERT_EQ(bodies.as_array().size(), 1u);
  // Built the way a TCP target would format bare JSON with line feeds, so the HTTP body has to
  // match it byte for byte.
  const BatchFormatter tcp(config::TargetFormat::JSON, config::TargetEnvelope::BARE,
                           LineFraming::LINE_FEED, "collector01");
  EXPECT_EQ(bodies.as_array()[0].find("body")->as_string(),
            tcp.format_batch(http_records(0, 5)).text);
  EXPECT_EQ(bodies.as_array()[0].find("target")->as_string(), "/ingest?x=1");
  EXPECT_EQ(bodies.as_array()[0].find("content_type")->as_string(), "application/x-ndjson");
  // The fault holds for one request only, so a second attempt would have succeeded; the failure
  // therefore shows that a 500 is not tried again.
  nd.fault(R"({"endpoint":"ingest","status":500,"body":"Code: 27. Cannot parse input"})");
  EXPECT_EQ(
      send(*s, http_records(0, 1)),
      "Failed to send JSON log payloads to SIEM target 127.0.0.1:" + std::to_string(nd.port()) +
          ". HTTP 500 from POST " + url(nd) + "/ingest: Code: 27. Cannot parse input");
  const auto anonymous =
      sender({.kind = HttpTargetKind::NDJSON, .url = url(nd), .token = std::nullopt}, nd.port());
  EXPECT_THAT(send(*anonymous, http_records(0, 1)), HasSubstr("HTTP 401 from POST"));
}

// What a dry run shows of a batch is each request's body as the receiver
// then gets it.
TEST_F(HttpDelivery, RenderedBodiesAreTheRequestsTheSendMakes) {
  SiemSimulator nd("ndjson");
  // The limit of 512 bytes forces several bodies, so the comparison also covers where the batch is
  // cut.
  const auto s =
      sender({.kind = HttpTargetKind::NDJSON, .url = url(nd) + "/ingest", .max_request_bytes = 512},
             nd.port());
  const std::vector<std::string> rendered = s->render_log_batch(http_records(0, 12));
  EXPECT_EQ(send(*s, http_records(0, 12)), "no error");
  const json::Value bodies = nd.control("GET", "/__control/bodies");
  // Both sizes are asserted before the loop, which indexes the two lists side by side.
  ASSERT_GE(rendered.size(), 3u);
  ASSERT_EQ(bodies.as_array().size(), rendered.size());
  for (std::size_t i = 0; i < rendered.size(); ++i)
    EXPECT_EQ(bodies.as_array()[i].find("body")->as_string(), rendered[i]) << i;
}

TEST_F(HttpDelivery, TlsChecksTheServerAndShowsTheClientCertificate) {
  SiemSimulator es("elasticsearch",
                   {"--tls-cert", http_cert("other-server.pem"), "--tls-key",
                    http_cert("other-server.key"), "--tls-client-ca", http_cert("ca.pem")});
  const std::string https = url(es, "https");
  const config::TargetTlsConfig mutual{http_cert("ca.pem"), http_cert("client.pem"),
                                       http_cert("client.key"), "other.example"};
  const auto good =
      sender({.kind = HttpTargetKind::ELASTICSEARCH, .url = https, .tls = mutual}, es.port());
  EXPECT_EQ(send(*good, http_records(0, 2)), "no error");
  EXPECT_EQ(probe(*good), "no error");
  EXPECT_EQ(es.stat("tls_connections"), 1);  // kept between the batch and the probe

  struct Case {
    config::TargetTlsConfig tls;
    const char* cause;
  };
  // Each case leaves out one part of the working settings: the CA, the expected name, the client
  // certificate. For the last only the sender's own words are compared, not the cause that follows
  // them.
  const std::vector<Case> cases = {
      {{std::nullopt, http_cert("client.pem"), http_cert("client.key"), "other.example"},
       "SSL certificate problem: self-signed certificate in certificate chain"},
      {{http_cert("ca.pem"), http_cert("client.pem"), http_cert("client.key"), std::nullopt},
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {{http_cert("ca.pem"), std::nullopt, std::nullopt, "other.example"}, "got no answer"},
  };
  for (const Case& c : cases) {
    const auto bad =
        sender({.kind = HttpTargetKind::ELASTICSEARCH, .url = https, .tls = c.tls}, es.port());
    EXPECT_THAT(send(*bad, http_records(0, 1)), HasSubstr(c.cause));
  }
}

TEST_F(HttpDelivery, ProbesAskTheHealthOrTheClusterOrOnlyConnect) {
  SiemSimulator hec("splunk_hec");
  const auto h = sender({.url = url(hec)}, hec.port());
  EXPECT_EQ(probe(*h), "no error");
  // The fault answers a single request, so the failure also shows that a probe does not try a 503
  // again, unlike a batch.
  hec.fault(R"({"endpoint":"health","status":503})");
  EXPECT_EQ(probe(*h), "Failed to connect to SIEM target 127.0.0.1:" + std::to_string(hec.port()) +
                           ". HTTP 503 from GET " + url(hec) +
                           "/services/collector/health: {\"text\":\"HEC is unhealthy, queues are "
                           "full\",\"code\":18}");
  SiemSimulator es("elasticsearch");
  EXPECT_EQ(probe(*sender({.kind = HttpTargetKind::ELASTICSEARCH, .url = url(es)}, es.port())),
            "no error");
  EXPECT_THAT(probe(*sender({.kind = HttpTargetKind::ELASTICSEARCH, .url = url(es), .token = "x"},
                            es.port())),
              HasSubstr("HTTP 401 from GET " + url(es) + "/: "));
  SiemSimulator nd("ndjson");
  EXPECT_EQ(probe(*sender({.kind = HttpTargetKind::NDJSON, .url = url(nd)}, nd.port())),
            "no error");
  // The probe of this kind succeeds on the connection alone: no request may reach the receiver,
  // which could take it for data.
  EXPECT_EQ(nd.stat("requests"), 0);
  EXPECT_THAT(probe(*sender({.kind = HttpTargetKind::NDJSON, .url = "http://127.0.0.1:1/x"}, 1)),
              HasSubstr("Failed to connect to SIEM target 127.0.0.1:1. Connecting for "
                        "http://127.0.0.1:1/x failed: "));
}

}  // namespace
}  // namespace qls::siem
