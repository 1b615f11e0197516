/*
 * Fixes the stored form of job checkpoints: the file name derived from a job id, the fingerprint
 * of the settings that identify a job's source, and the bytes that are written and accepted.
 * Expected texts are written out in full, so a change in key order, spacing or escaping fails a
 * test. make_job and make_quvela build configurations that differ in chosen settings. The file
 * tests pass JobCheckpoint values through encode_checkpoint_file and decode_checkpoint_file, and
 * the last test covers the rules of the in-memory records themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/checkpoint_file_name.hpp"
#include "checkpoint/checkpoint_model.hpp"
#include "checkpoint/checkpoint_test_support.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "utils/json_value.hpp"

namespace qls::checkpoint {
namespace {

using config::QuvelaEndpointTypeConfig;
using testing_support::FP;

// interval, per_page and target_host are parameters so that a fingerprint test can vary them and
// show that they have no effect; most callers leave them at their defaults.
config::SyncJobsConfig make_job(std::string id,
                                std::vector<config::QuvelaEndpointsConfig> endpoints,
                                std::optional<utils::NaiveDateTime> from = std::nullopt,
                                std::int64_t interval = 60, std::int64_t per_page = 100,
                                std::string target_host = "siem") {
  return config::SyncJobsConfig{
      .id = std::move(id),
      .quvela_endpoints = std::move(endpoints),
      .target = {.hostname = std::move(target_host),
                 .port = 514,
                 .settings = config::TcpTargetSettings{}},
      .interval = interval,
      .per_page = per_page,
      .from_datetime = from,
  };
}

// Token and key have defaults because the fingerprint must not depend on them.
config::QuvelaConfig make_quvela(std::string server, std::string token = "t",
                                 std::string key = "k") {
  return config::QuvelaConfig{std::move(server), std::move(token), std::move(key)};
}

struct NameCase {
  std::string job_id;
  std::string file_name;
};

// A name is a readable part, a dash and eight hex digits. A run of other characters becomes one
// underscore, so the two bytes of the accented letter yield a single one; outer dashes are
// dropped, and "job" stands in when nothing readable is left. "a b" and "a  b" share the readable
// part a_b and differ just in the digits. For "abc" these are the first digits of its well-known
// SHA-256 value.
TEST(CheckpointFileName, FollowsTheNamingRule) {
  const std::vector<NameCase> cases = {
      {"abc", "abc-ba7816bf.json"},
      {"my job/1", "my_job_1-99de59b6.json"},
      {"a b", "a_b-c8687a08.json"},
      {"a  b", "a_b-6e12db73.json"},
      {"--a--", "a-971a854a.json"},
      {"***", "job-596f4162.json"},
      {"na\xC3\xAFve-1", "na_ve-1-7439c44a.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_checkpoint_file_name(c.job_id), c.file_name) << c.job_id;
}

// The digits are computed from the id as given, spaces included, so ids that look alike after
// trimming still get separate files.
TEST(CheckpointFileName, TrimsOnlyTheReadablePart) {
  EXPECT_THAT(build_checkpoint_file_name(" abc "), testing::StartsWith("abc-"));
  EXPECT_NE(build_checkpoint_file_name(" abc "), build_checkpoint_file_name("abc"));
}

// The fingerprint is built from a compact JSON text with sorted keys, where a missing filter or
// start date is written as null instead of being left out. Token and key do not appear in it. The
// file tests below reuse FP as their fingerprint.
TEST(JobFingerprint, ReproducesTheReferenceValue) {
  auto job = make_job("a", {{QuvelaEndpointTypeConfig::AUDIT, std::nullopt}});
  auto quvela = make_quvela("https://api-1");
  EXPECT_EQ(build_job_fingerprint_text(job, quvela),
            R"({"endpoints":[{"filter":null,"type":"audit"}],"from_datetime":null,"job_id":"a",)"
            R"("source":{"api_server":"https://api-1"}})");
  EXPECT_EQ(build_job_fingerprint(job, quvela), FP);
}

// The endpoints are configured as audit, activity and come out sorted by type. The date is
// zero-padded, with a space between day and time.
TEST(JobFingerprint, SortsEndpointsAndWritesTheStartDate) {
  auto job = make_job(
      "a",
      {{QuvelaEndpointTypeConfig::AUDIT, std::nullopt}, {QuvelaEndpointTypeConfig::ACTIVITY, "x"}},
      utils::NaiveDateTime::from_fields(2024, 1, 5, 7, 5, 0));
  EXPECT_EQ(
      build_job_fingerprint_text(job, make_quvela("https://api-1")),
      R"({"endpoints":[{"filter":"x","type":"activity"},{"filter":null,"type":"audit"}],)"
      R"("from_datetime":"2024-01-05 07:05:00","job_id":"a","source":{"api_server":"https://api-1"}})");
}

TEST(JobFingerprint, CanonicalTextEscapesOnlyQuotesBackslashesAndControls) {
  auto job = make_job("\xC3\xA9\"\\\x01\t", {{QuvelaEndpointTypeConfig::PHONE, "f/\x1f"}});
  EXPECT_EQ(build_job_fingerprint_text(job, make_quvela("https://x")),
            "{\"endpoints\":[{\"filter\":\"f/\\u001f\",\"type\":\"phone\"}],\"from_datetime\":null,"
            "\"job_id\":\"\xC3\xA9\\\"\\\\\\u0001\\t\",\"source\":{\"api_server\":\"https://x\"}}");
}

TEST(JobFingerprint, ChangesOnlyWithSourceIdentifyingSettings) {
  using E = QuvelaEndpointTypeConfig;
  const auto when = utils::NaiveDateTime::from_fields(2024, 1, 5, 7, 5, 0);
  // The reference for all comparisons below. The endpoint order differs from the sorted one on
  // purpose, so the reordered job must reach the same value through sorting.
  const auto base =
      build_job_fingerprint(make_job("a", {{E::AUDIT, std::nullopt}, {E::ACTIVITY, "x"}}, when),
                            make_quvela("https://api-1"));

  // Not identifying: endpoint order, interval, page size, target, credentials.
  EXPECT_EQ(build_job_fingerprint(make_job("a", {{E::ACTIVITY, "x"}, {E::AUDIT, std::nullopt}},
                                           when, 120, 500, "other-siem"),
                                  make_quvela("https://api-1", "t2", "k2")),
            base);
  // Identifying: filter, endpoint set, start date, API server case, job id.
  const std::vector<std::string> changed = {
      build_job_fingerprint(make_job("a", {{E::AUDIT, "y"}, {E::ACTIVITY, "x"}}, when),
                            make_quvela("https://api-1")),
      build_job_fingerprint(
          make_job("a", {{E::AUDIT, std::nullopt}, {E::ACTIVITY, "x"}, {E::PHONE, std::nullopt}},
                   when),
          make_quvela("https://api-1")),
      build_job_fingerprint(make_job("a", {{E::AUDIT, std::nullopt}, {E::ACTIVITY, "x"}},
                                     utils::NaiveDateTime::from_fields(2024, 1, 5, 7, 5, 1)),
                            make_quvela("https://api-1")),
      build_job_fingerprint(make_job("a", {{E::AUDIT, std::nullopt}, {E::ACTIVITY, "x"}}, when),
                            make_quvela("https://API-1")),
      build_job_fingerprint(make_job("b", {{E::AUDIT, std::nullopt}, {E::ACTIVITY, "x"}}, when),
                            make_quvela("https://api-1")),
  };
  // Each entry departs from the base in a single setting, so a failure points to the setting that
  // was left out of the fingerprint. The start date differs by one second, and the server just by
  // letter case, which counts as a different source.
  for (const auto& fp : changed) EXPECT_NE(fp, base);
}

TEST(CheckpointFile, WritesTheDocumentedBytes) {
  JobCheckpoint checkpoint(
      "a", FP, {{"audit", EndpointCheckpoint("c1")}, {"phone", EndpointCheckpoint("\xC3\xA9")}});
  const std::string expected =
      "{\n"
      "  \"job_id\": \"a\",\n"
      "  \"job_fingerprint\": \"" +
      FP +
      "\",\n"
      "  \"endpoints\": {\n"
      "    \"audit\": {\n"
      "      \"cursor\": \"c1\"\n"
      "    },\n"
      "    \"phone\": {\n"
      "      \"cursor\": \"\\u00e9\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(encode_checkpoint_file(checkpoint), expected);
}

// The key is written even when there are no endpoints, because the reader refuses a file without
// it.
TEST(CheckpointFile, WritesEmptyEndpointsOnOneLine) {
  EXPECT_EQ(encode_checkpoint_file(JobCheckpoint("a", "f")),
            "{\n  \"job_id\": \"a\",\n  \"job_fingerprint\": \"f\",\n  \"endpoints\": {}\n}\n");
}

TEST(CheckpointFile, EscapesEverythingOutsidePrintableAscii) {
  // U+1F600 becomes a surrogate pair; U+007F and other controls \u escapes; "/" stays.
  JobCheckpoint checkpoint(
      "j\"\\/", "f", {{"activity", EndpointCheckpoint("\b\t\n\f\r\x01\x7f\xF0\x9F\x98\x80x")}});
  const std::string text = encode_checkpoint_file(checkpoint);
  EXPECT_THAT(text, testing::HasSubstr(R"("job_id": "j\"\\/",)"));
  // For U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give d83d and its
  // lower ten bits, 0x200, give de00.
  EXPECT_THAT(text, testing::HasSubstr(R"("cursor": "\b\t\n\f\r\u0001\u007f\ud83d\ude00x")"));
  // Bytes from 0x80 up fail this test whether char is signed or not: as negative values they miss
  // the lower bound, as positive ones the upper.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E));
}

// Compares both the values and the bytes, so a loss that one comparison overlooks shows in the
// other. The inputs include spaces around an id and a cursor, which must not be trimmed, and
// endpoints that are not in alphabetical order.
TEST(CheckpointFile, EveryWrittenFileReadsBackToTheSameBytes) {
  const std::vector<JobCheckpoint> checkpoints = {
      JobCheckpoint("a", FP),
      JobCheckpoint(" a ", FP, {{"phone", EndpointCheckpoint("  c ")}}),
      JobCheckpoint("na\xC3\xAFve \xF0\x9F\x98\x80", FP,
                    {{"phone", EndpointCheckpoint("\xE2\x80\xA8z")},
                     {"activity", EndpointCheckpoint("\"\\\x1f")},
                     {"authentication", EndpointCheckpoint("x")},
                     {"audit", EndpointCheckpoint("y")}}),
  };
  for (const auto& checkpoint : checkpoints) {
    const std::string bytes = encode_checkpoint_file(checkpoint);
    const JobCheckpoint read = decode_checkpoint_file(bytes);
    EXPECT_EQ(read, checkpoint);
    EXPECT_EQ(encode_checkpoint_file(read), bytes);
  }
}

// A lone surrogate is not a valid character in UTF-8, yet the cursor must come back as the same
// escape, not as a replacement character. The test therefore starts from file bytes and not from a
// record.
TEST(CheckpointFile, ALoneSurrogateEscapeSurvivesARoundTrip) {
  const std::string bytes =
      "{\n  \"job_id\": \"a\",\n  \"job_fingerprint\": \"f\",\n  \"endpoints\": {\n"
      "    \"audit\": {\n      \"cursor\": \"\\ud800\"\n    }\n  }\n}\n";
  EXPECT_EQ(encode_checkpoint_file(decode_checkpoint_file(bytes)), bytes);
}

// Unknown keys are tolerated at the root, while an endpoint object with an extra field is refused.
// For a repeated key the last value counts, at the root and among the endpoints alike: " a "
// replaces "x" and "2" replaces "1".
TEST(CheckpointFile, ExtraRootKeysAreDroppedAndLaterRepeatsWin) {
  const auto read = decode_checkpoint_file(
      R"({"extra": 1, "job_id": "x", "job_fingerprint": "f", "endpoints": {"audit": {"cursor": "1"},)"
      R"( "audit": {"cursor": "2"}}, "job_id": " a "})");
  EXPECT_EQ(read.job_id(), " a ");
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(read.find_endpoint("audit"), nullptr);
  EXPECT_EQ(read.find_endpoint("audit")->cursor(), "2");
  EXPECT_EQ(encode_checkpoint_file(read),
            "{\n  \"job_id\": \" a \",\n  \"job_fingerprint\": \"f\",\n  \"endpoints\": {\n"
            "    \"audit\": {\n      \"cursor\": \"2\"\n    }\n  }\n}\n");
}

struct ReaderCase {
  std::string json;
  std::string message;
};

// Inputs with two faults show which check comes first. With both job_id and job_fingerprint
// numeric, job_id is reported; with {"n": 1}, the unsupported field is reported before the missing
// cursor; and an unknown endpoint key is reported before its value, 1, is found not to be an
// object.
TEST(CheckpointFile, ReaderRefusesInvalidContentInOrder) {
  const std::string keys =
      "Checkpoint endpoint key must be one of: activity, audit, authentication, phone.";
  const std::vector<ReaderCase> cases = {
      {R"([])", "Checkpoint root must be a JSON object."},
      {R"("x")", "Checkpoint root must be a JSON object."},
      {R"({})", "Checkpoint field 'job_id' must be a string."},
      {R"({"job_id": 1, "job_fingerprint": 2})", "Checkpoint field 'job_id' must be a string."},
      {R"({"job_id": " \u3000 "})", "Checkpoint field 'job_id' must be a non-blank string."},
      {R"({"job_id": ""})", "Checkpoint field 'job_id' must be a non-blank string."},
      {R"({"job_id": "a"})", "Checkpoint field 'job_fingerprint' must be a string."},
      {R"({"job_id": "a", "job_fingerprint": null})",
       "Checkpoint field 'job_fingerprint' must be a string."},
      {R"({"job_id": "a", "job_fingerprint": "\t"})",
       "Checkpoint field 'job_fingerprint' must be a non-blank string."},
      {R"({"job_id": "a", "job_fingerprint": "f"})", "'endpoints' must be a JSON object."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": []})",
       "'endpoints' must be a JSON object."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"Audit": {"cursor": "c"}}})", keys},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": {"cursor": "c"}, "x": 1}})",
       keys},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": "c"}})",
       "Checkpoint endpoint must be a JSON object."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": {"cursor": "c", "n": 1}}})",
       "Checkpoint endpoint must contain only supported fields: cursor."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": {"n": 1}}})",
       "Checkpoint endpoint must contain only supported fields: cursor."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": {}}})",
       "Checkpoint field 'cursor' must be a string."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": {"cursor": 5}}})",
       "Checkpoint field 'cursor' must be a string."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": {"cursor": ""}}})",
       "Checkpoint field 'cursor' must be a non-empty string."},
      {R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {"audit": {"cursor": "   "}}})",
       "Checkpoint field 'cursor' must be a non-blank string."},
  };
  for (const auto& c : cases) {
    try {
      decode_checkpoint_file(c.json);
      // Runs when the input is accepted; without it, such a case would pass silently.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.json;
    }
  }
}

TEST(CheckpointFile, RefusesBytesThatAreNotOneStrictJsonDocument) {
  const std::string valid = R"({"job_id": "a", "job_fingerprint": "f", "endpoints": {}})";
  // Proves that the base text is accepted, so the refusals built from it below come from the added
  // bytes.
  EXPECT_NO_THROW(decode_checkpoint_file(valid));
  EXPECT_THROW(decode_checkpoint_file(""), utils::json::JsonParseError);
  EXPECT_THROW(decode_checkpoint_file(valid + "x"), utils::json::JsonParseError);
  EXPECT_THROW(decode_checkpoint_file(R"({"job_id": NaN})"), utils::json::JsonParseError);
  // A byte order mark is refused even before a valid document, not skipped.
  EXPECT_THROW(decode_checkpoint_file("\xEF\xBB\xBF" + valid), std::invalid_argument);
  // The literal is split because a raw string does not process \xFF; the byte is never valid in
  // UTF-8.
  EXPECT_THROW(decode_checkpoint_file(R"({"job_id": "a)"
                                      "\xFF"
                                      R"("})"),
               std::invalid_argument);
}

// The records check themselves on construction, independent of the reader. A repeated endpoint
// type is refused here, whereas in a file the later one wins. An update returns a new checkpoint
// and leaves the old one as it was.
TEST(CheckpointRecords, BuildValidatedAndReplaceCursorsInPlace) {
  EXPECT_THROW(EndpointCheckpoint(" "), std::invalid_argument);
  EXPECT_THROW(JobCheckpoint("", "f"), std::invalid_argument);
  EXPECT_THROW(JobCheckpoint("a", "f", {{"Audit", EndpointCheckpoint("c")}}),
               std::invalid_argument);
  EXPECT_THROW(
      JobCheckpoint("a", "f",
                    {{"audit", EndpointCheckpoint("c")}, {"audit", EndpointCheckpoint("d")}}),
      std::invalid_argument);

  JobCheckpoint checkpoint(
      "a", "f", {{"phone", EndpointCheckpoint("1")}, {"audit", EndpointCheckpoint("2")}});
  // The first call replaces an existing cursor and keeps its position at index 0; the second adds
  // a type that was not there, which goes to the end at index 2.
  auto updated =
      checkpoint.with_endpoint_cursor("phone", "3").with_endpoint_cursor("activity", "4");
  // ASSERT, because the checks below index into the list.
  ASSERT_EQ(updated.endpoints().size(), 3u);
  EXPECT_EQ(updated.endpoints()[0].first, "phone");
  EXPECT_EQ(updated.endpoints()[0].second.cursor(), "3");
  EXPECT_EQ(updated.endpoints()[2].first, "activity");
  // The original still holds "1", so code that drops the returned checkpoint loses the update.
  EXPECT_EQ(checkpoint.find_endpoint("phone")->cursor(), "1");
}

}  // namespace
}  // namespace qls::checkpoint
