// The program's own log as an operator's tools read it: standard error under
// a journal-like reader (a socket whose device and inode JOURNAL_STREAM
// names) carries syslog priorities, and `log.format: json` writes one JSON
// object per line with the whole cause chain and no secret.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"
#include "utils/fd.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = utils::json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stream socket standing in for journald's: the program writes to one end,
// the test reads the other once the program has ended.
struct JournalLikeReader {
  utils::Fd reader, program_end;
  JournalLikeReader() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    reader.reset(fds[0]);
    program_end.reset(fds[1]);
  }
  // "device:inode" of the program's end, as systemd sets JOURNAL_STREAM.
  std::string journal_stream() const {
    struct stat s {};
    ::fstat(program_end.get(), &s);
    return fmt::format("{}:{}", s.st_dev, s.st_ino);
  }
  std::string read_all() {
    program_end.reset();
    return test_support::receive_all(reader.get());
  }
};

// A one-shot run whose target refuses connections (an ERROR with a cause
// chain) and whose configuration has an unknown key (a WARNING).
class ProgramLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.start_simulator();
    env_.add_records("audit", 0, 3);
    closed_port_ = test_support::free_loopback_port();
  }
  void write_config(const std::string& log_section) {
    env_.write_config(tcp_job_yaml("refused", {"audit"}, closed_port_) + "    per_pgae: 1\n",
                      log_section);
  }
  // The program's standard error as the reader got it.
  std::string run_under_reader(const std::map<std::string, std::string>& extra_env,
                               bool name_the_reader) {
    JournalLikeReader reader;
    env_.set_program_stderr(reader.program_end.get());
    for (const auto& [k, v] : extra_env) env_.set_program_env(k, v);
    if (name_the_reader) env_.set_program_env("JOURNAL_STREAM", reader.journal_stream());
    EXPECT_EQ(env_.run_program(true), 1);
    env_.set_program_stderr(-1);
    return reader.read_all();
  }

  E2eEnvironment env_;
  int closed_port_ = 0;
};

TEST_F(ProgramLogTest, UnderTheJournalEveryStandardErrorLineCarriesItsLevelsPriority) {
  write_config("log:\n  debug: true\n");  // details lines after the failure lines
  const std::string journal = run_under_reader({}, true);
  const std::regex line_re(R"(<([0-7])>(.*))");
  const std::regex level_re(R"([0-9T:-]+Z (WARNING|ERROR|CRITICAL) +.*)");
  const std::map<std::string, std::string> priority = {
      {"WARNING", "4"}, {"ERROR", "3"}, {"CRITICAL", "2"}};
  std::string record_priority;
  std::size_t warnings = 0, errors = 0, details = 0;
  for (const auto& line : lines_of(journal)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "no priority: " << line;
    const std::string text = m[2];
    std::smatch level;
    if (std::regex_match(text, level, level_re)) {
      record_priority = priority.at(level[1]);
      (level[1] == "WARNING" ? warnings : errors) += 1;
    } else {
      ++details;  // a details line of the record before it, at its priority
    }
    EXPECT_EQ(m[1], record_priority) << line;
  }
  EXPECT_GE(warnings, 1u);
  EXPECT_GE(errors, 2u);
  EXPECT_GE(details, 2u);
  EXPECT_THAT(journal, HasSubstr("<4>"));
  EXPECT_THAT(journal, HasSubstr("Unknown configuration key ignored: sync_jobs[0].per_pgae"));
  EXPECT_THAT(journal, HasSubstr("<3>Error: SiemDeliveryError: Failed to send"));
  EXPECT_THAT(
      journal,
      HasSubstr("<3>The above error was caused by: OperatingSystemError: Connection refused"));

  // --validate's plain lines (as a unit's ExecStartPre writes them) too.
  write_config("log:\n  format: xml\n");
  JournalLikeReader reader;
  env_.set_program_stderr(reader.program_end.get());
  env_.set_program_env("JOURNAL_STREAM", reader.journal_stream());
  EXPECT_EQ(env_.start_program(false, {"--validate"})->wait_for(std::chrono::seconds(30)), 1);
  EXPECT_EQ(reader.read_all(),
            "<4>Unknown configuration key ignored: sync_jobs[0].per_pgae\n"
            "<3>Invalid configuration: Field 'log.format' must be 'text' or 'json', not 'xml'.\n");
}

TEST_F(ProgramLogTest, WithoutTheJournalStandardErrorIsTheLogFilesWarningsAndErrors) {
  write_config("");
  // Not the journal: no variable, or one naming another file.
  for (const bool elsewhere : {false, true}) {
    fs::remove(env_.logs_dir() / "quvela-log-sync.log");
    const std::string err = elsewhere ? run_under_reader({{"JOURNAL_STREAM", "1:1"}}, false)
                                      : run_under_reader({}, false);
    std::string expected;
    for (const auto& line : lines_of(env_.program_log()))
      if (line.find("Z WARNING  ") != std::string::npos ||
          line.find("Z ERROR    ") != std::string::npos)
        expected += line + "\n";
    EXPECT_EQ(err, expected);
    EXPECT_THAT(err, Not(HasSubstr("<")));
    EXPECT_THAT(err, HasSubstr("ERROR    quvelalogsync.sync.app_runner One-shot sync job failed"));
  }
}

// (level, logger, message) of each text line of the log file.
std::vector<std::string> text_records(const std::string& log) {
  static const std::regex re(R"([0-9T:-]+Z (\w+) +(\S+) (.*))");
  std::vector<std::string> out;
  for (const auto& line : lines_of(log)) {
    std::smatch m;
    if (std::regex_match(line, m, re))
      out.push_back(fmt::format("{}|{}|{}", m[1].str(), m[2].str(), m[3].str()));
  }
  return out;
}

TEST_F(ProgramLogTest, JsonLinesParseHoldTheWholeChainWithoutDebugAndNoSecret) {
  write_config("log:\n  format: json\n");
  const std::string err = run_under_reader({}, false);
  const std::string log = env_.program_log();
  ASSERT_FALSE(log.empty());

  std::vector<std::string> records;
  const json::Value* failure_chain = nullptr;
  std::vector<json::Value> parsed;
  for (const auto& line : lines_of(log)) {
    ASSERT_NO_THROW(parsed.push_back(json::parse(line))) << line;
    const json::Value& v = parsed.back();
    ASSERT_TRUE(v.is_object()) << line;
    for (const char* key : {"time", "level", "logger", "message"})
      ASSERT_NE(v.find(key), nullptr) << key << " in " << line;
    records.push_back(fmt::format("{}|{}|{}", v.find("level")->as_string(),
                                  v.find("logger")->as_string(), v.find("message")->as_string()));
  }
  for (const auto& v : parsed)
    if (v.find("message")->as_string().starts_with("One-shot sync job failed:")) {
      failure_chain = v.find("error_chain");
      EXPECT_EQ(*v.find("job_id"), json::Value("refused"));
      EXPECT_EQ(*v.find("error_type"), json::Value("SiemDeliveryError"));
    }
  ASSERT_NE(failure_chain, nullptr) << log;
  const auto& chain = failure_chain->as_array();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(*chain.front().find("type"), json::Value("SiemDeliveryError"));
  EXPECT_EQ(*chain.back().find("type"), json::Value("OperatingSystemError"));
  EXPECT_EQ(*chain.back().find("message"), json::Value("Connection refused"));
  for (const auto& line : lines_of(err)) EXPECT_NO_THROW(json::parse(line)) << line;
  EXPECT_THAT(err, HasSubstr("\"level\":\"WARNING\""));
  for (const auto& secret : {SYSTEM_TOKEN, SECRET_KEY}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  }

  // The text format's run writes the same records, one text line each.
  fs::remove(env_.logs_dir() / "quvela-log-sync.log");
  write_config("");
  run_under_reader({}, false);
  const auto text = text_records(env_.program_log());
  ASSERT_EQ(text.size(), records.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Time-dependent parts (durations) may differ between the two runs.
    if (text[i].find("duration_seconds=") != std::string::npos) continue;
    EXPECT_EQ(text[i], records[i]);
  }
}

}  // namespace
}  // namespace qls::e2e
