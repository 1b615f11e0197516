// The JSON forms of the etcd requests and answers, where a live server does
// not show them all: range ends, error bodies, refused answers.
#include "net/etcd/etcd_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qls::net::etcd {
namespace {

using ::testing::HasSubstr;

// The end is found by raising the last byte that can be raised: "a/" becomes "a0" because '0'
// (0x30) follows '/' (0x2F). A trailing 0xFF cannot be raised, so it is dropped and the byte
// before it goes up, which turns "a\xff" into "b".
TEST(EtcdMessages, PrefixRangeEndsAfterEveryKeyWithThePrefix) {
  EXPECT_EQ(prefix_range_end("a/"), "a0");
  EXPECT_EQ(prefix_range_end("a\xff"), "b");
  // With no byte left to raise there is no upper bound, and etcd takes a single zero byte as "to
  // the end of the key space". The string is built by count because the literal "\0" would convert
  // to an empty string.
  EXPECT_EQ(prefix_range_end("\xff\xff"), std::string(1, '\0'));
  EXPECT_EQ(prefix_range_end(""), std::string(1, '\0'));
}

TEST(EtcdMessages, RequestsCarryBytesInBase64AndIntegersAsText) {
  EXPECT_EQ(encode_put({.key = "k", .value = "v", .lease = 42}),
            R"({"key":"aw==","value":"dg==","lease":"42"})");
  // The compared number 0 must still be written out as "0", while the unset range_end of the
  // delete request is left out. A create revision greater than 0 holds exactly when the key
  // exists.
  EXPECT_EQ(encode_txn({.compare = {{.key = "k",
                                     .target = Compare::Target::create_revision,
                                     .result = Compare::Result::greater,
                                     .number = 0}},
                        .success = {DeleteRangeRequest{.key = "k"}},
                        .failure = {RangeRequest{.key = "k", .range_end = "l", .limit = 1}}}),
            R"({"compare":[{"key":"aw==","result":"GREATER","target":"CREATE",)"
            R"("create_revision":"0"}],"success":[{"request_delete_range":{"key":"aw=="}}],)"
            R"("failure":[{"request_range":{"key":"aw==","range_end":"bA==","limit":"1"}}]})");
}

TEST(EtcdMessages, AnswersReadFieldsLeftOutAsZero) {
  const TxnResponse refused = decode_txn(R"({"header":{"revision":"7"}})");
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.revision, 7);
  // A missing TTL inside "result" reads as 0, which is how etcd reports a lease that is gone; it
  // is not an error.
  EXPECT_EQ(decode_lease_keepalive(R"({"result":{"ID":"5"}})"), 0);
  EXPECT_EQ(decode_lease_keepalive(R"({"result":{"ID":"5","TTL":"9"}})"), 9);
  // Integers are accepted as bare JSON numbers as well as text. The whole-struct comparison below
  // also requires the fields not sent to keep their defaults.
  const RangeResponse range = decode_range(R"({"kvs":[{"key":"aw==","version":3}]})");
  ASSERT_EQ(range.kvs.size(), 1u);
  EXPECT_EQ(range.kvs[0], (KeyValue{.key = "k", .version = 3}));
}

TEST(EtcdMessages, UnreadableAnswersAreRefused) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"[]", "not a JSON object"},
      {"{", "not JSON"},
      {R"({"kvs":[{"key":"a"}]})", "field 'key' is not base64"},
      {R"({"kvs":{}})", "field 'kvs' of the wrong kind"},
      {R"({"count":"12x"})", "field 'count' is not a 64-bit integer"},
      {R"({"count":"99999999999999999999"})", "field 'count' is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    try {
      // The twenty nines exceed the signed 64-bit maximum of 9223372036854775807, and "12x" must
      // not pass as 12.
      decode_range(c.body);
      ADD_FAILURE() << c.body;
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.body;
    }
  }
  // Leaving out "result" itself is refused, unlike a missing TTL within it.
  EXPECT_THROW(decode_lease_keepalive("{}"), std::invalid_argument);
  EXPECT_THROW(decode_lease_grant(R"({"ID":"0","TTL":"3"})"), std::invalid_argument);
  EXPECT_THROW(decode_authenticate(R"({"token":""})"), std::invalid_argument);
}

TEST(EtcdMessages, ServerErrorsComeInTheUnaryAndTheStreamForm) {
  // The unary form has the text in "error" and the number in "code"; the stream form nests both in
  // an "error" object, with the number under "grpc_code".
  const auto unary =
      decode_server_error(R"({"error":"etcdserver: no leader","message":"etcdserver: no leader",)"
                          R"("code":14})");
  ASSERT_TRUE(unary);
  EXPECT_EQ(unary->code, GRPC_UNAVAILABLE);
  EXPECT_EQ(unary->message, "etcdserver: no leader");
  const auto stream = decode_server_error(
      R"({"error":{"grpc_code":5,"http_code":404,"message":"etcdserver: requested lease not found"}})");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->code, GRPC_NOT_FOUND);
  EXPECT_EQ(stream->message, "etcdserver: requested lease not found");
  // A body in neither form yields an empty result, not an exception. A code given as text does not
  // count either.
  EXPECT_FALSE(decode_server_error("Bad Gateway"));
  EXPECT_FALSE(decode_server_error(R"({"code":"14"})"));
}

}  // namespace
}  // namespace qls::net::etcd
