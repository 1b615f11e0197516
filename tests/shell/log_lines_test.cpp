// The program's own log lines: the key=value fields read from a message, the
// JSON line and the journal's priority prefix.
#include "log_lines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "utils/json_value.hpp"

namespace qls::logging {
namespace {

namespace json = utils::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(std::string_view message) {
  Fields out;
  for (const auto& [key, value] : message_fields(message)) out.emplace_back(key, value);
  return out;
}

TEST(MessageFieldsTest, PairsAreReadAsTheProgramWritesThem) {
  struct Case {
    std::string message;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"Sync job cycle started: job_id=nightly", {{"job_id", "nightly"}}},
      {"Quvela Log Sync shutdown requested: signal=SIGTERM", {{"signal", "SIGTERM"}}},
      {"Continuous synchronization cancellation requested.", {}},
      {"Invalid configuration: Field 'log.format' must be 'text' or 'json', not 'xml'.", {}},
      {"Unknown configuration key ignored: sync_jobs[0].per_pgae", {}},
      // dotted keys of the cycle summary
      {"Sync job cycle summary: job_id=a result=succeeded audit.records=3 "
       "audit.newest_record_age_seconds=-",
       {{"job_id", "a"},
        {"result", "succeeded"},
        {"audit.records", "3"},
        {"audit.newest_record_age_seconds", "-"}}},
      // an error's message runs to the end, blanks and '=' included
      {"One-shot sync job failed: job_id=a error_type=SiemDeliveryError error=Failed to send "
       "JSON log payloads to SIEM target 127.0.0.1:9. x=1",
       {{"job_id", "a"},
        {"error_type", "SiemDeliveryError"},
        {"error", "Failed to send JSON log payloads to SIEM target 127.0.0.1:9. x=1"}}},
      // an error's printed form runs to its closing quote and parenthesis
      {"Sync job cycle failed: job_id=a error_type=SiemDeliveryError "
       "error=SiemDeliveryError('Failed to send it. k=v \\'q\\'') retry_after_seconds=60",
       {{"job_id", "a"},
        {"error_type", "SiemDeliveryError"},
        {"error", "SiemDeliveryError('Failed to send it. k=v \\'q\\'')"},
        {"retry_after_seconds", "60"}}},
      // a quoted value keeps its quotes; a plain value with blanks runs to the next key
      {"Request failed: message='a b=c' delay=1.50s path=/x y",
       {{"message", "'a b=c'"}, {"delay", "1.50s"}, {"path", "/x y"}}},
      // the pairs start at the first ": " followed by a key
      {"Configuration reload failed, the running configuration stays: Synchronization cannot "
       "start: job_id=a",
       {{"job_id", "a"}}},
      {"Metrics server listening: address=::1 port=9464", {{"address", "::1"}, {"port", "9464"}}},
      {"Empty value: job_id= next=1", {{"job_id", ""}, {"next", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.message), c.fields) << c.message;
}

utils::LogRecord record_of(utils::LogLevel level, std::string_view message,
                           const std::exception_ptr& details, const std::exception_ptr& error) {
  return utils::LogRecord{level,
                          "quvelalogsync.sync.job_runner",
                          message,
                          details,
                          std::chrono::system_clock::time_point(std::chrono::milliseconds(
                              1'740'808'800'042)),  // 2025-03-01T06:00:00.042Z
                          error};
}

TEST(JsonLogLineTest, OneObjectWithTheFieldsAndTheWholeErrorChain) {
  const auto root = std::make_exception_ptr(
      std::system_error(std::make_error_code(std::errc::connection_refused)));
  const auto error = std::make_exception_ptr(
      exceptions::SiemDeliveryError("Failed to send it to SIEM target h:1.", root));
  const std::exception_ptr none;
  const std::string message =
      "Sync job cycle failed: job_id=a error_type=SiemDeliveryError "
      "error=SiemDeliveryError('Failed to send it to SIEM target h:1.') retry_after_seconds=60";
  // Without details (debug off) the text line is the message alone; the JSON
  // line still has the chain.
  const auto record = record_of(utils::LogLevel::ERROR, message, none, error);
  EXPECT_EQ(format_text_line(record),
            "2025-03-01T06:00:00Z ERROR    quvelalogsync.sync.job_runner " + message + "\n");
  const std::string line = format_json_line(record);
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(
      json::parse(line),
      json::parse(
          R"j({"time":"2025-03-01T06:00:00.042Z","level":"ERROR","logger":"quvelalogsync.sync.job_runner",)j"
          R"j("message":"Sync job cycle failed: job_id=a error_type=SiemDeliveryError error=SiemDeliveryError('Failed to send it to SIEM target h:1.') retry_after_seconds=60",)j"
          R"j("job_id":"a","error_type":"SiemDeliveryError","error":"SiemDeliveryError('Failed to send it to SIEM target h:1.')",)j"
          R"j("retry_after_seconds":"60","error_chain":[)j"
          R"j({"type":"SiemDeliveryError","message":"Failed to send it to SIEM target h:1."},)j"
          R"j({"type":"OperatingSystemError","message":"Connection refused","code":"generic:111"}]})j"));

  // A record with details only (as Logger::log makes) has the same chain; a
  // key named like a fixed member gets "_"; bytes that are not UTF-8 become
  // U+FFFD.
  const auto plain =
      record_of(utils::LogLevel::WARNING, "Odd: level=x message=\xff\"", error, error);
  const auto parsed = json::parse(format_json_line(plain));
  EXPECT_EQ(*parsed.find("level"), json::Value("WARNING"));
  EXPECT_EQ(*parsed.find("_level"), json::Value("x"));
  EXPECT_EQ(*parsed.find("_message"), json::Value("\xEF\xBF\xBD\""));
  EXPECT_EQ(parsed.find("error_chain")->as_array().size(), 2u);
  EXPECT_EQ(json::parse(format_json_line(record_of(utils::LogLevel::INFO, "Plain.", none, none))),
            json::parse(R"({"time":"2025-03-01T06:00:00.042Z","level":"INFO",)"
                        R"("logger":"quvelalogsync.sync.job_runner","message":"Plain."})"));
}

TEST(JournalPriorityTest, EveryLineOfARecordStartsWithItsSeverity) {
  EXPECT_EQ(with_journal_priority("a\n", utils::LogLevel::ERROR), "<3>a\n");
  EXPECT_EQ(with_journal_priority("a\nError: X: y\nThe above\n", utils::LogLevel::WARNING),
            "<4>a\n<4>Error: X: y\n<4>The above\n");
  EXPECT_EQ(with_journal_priority("i\n", utils::LogLevel::INFO), "<6>i\n");
  EXPECT_EQ(with_journal_priority("d\n", utils::LogLevel::DEBUG), "<7>d\n");
  EXPECT_EQ(with_journal_priority("c\n", utils::LogLevel::CRITICAL), "<2>c\n");
}

}  // namespace
}  // namespace qls::logging
