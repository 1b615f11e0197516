// The progress status of a one-shot back-fill: drawn live on a real terminal
// (a private tmux server), plain lines on a terminal that cannot move its
// cursor, and nothing at all on a pipe, whose bytes stay the log lines.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>

#include "support/e2e_environment.hpp"
#include "support/terminal_session.hpp"

namespace qls::e2e::progress_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines of `text`, trailing blanks dropped (capture-pane keeps those of
// a joined line).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A date and time `days` before now: UTC for the simulator, local for
// from_datetime.
std::string days_ago(int days, bool utc) {
  const std::time_t then = std::time(nullptr) - days * 86400;
  std::tm tm{};
  if (utc)
    ::gmtime_r(&then, &tm);
  else
    ::localtime_r(&then, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// A back-fill of three weeks: 1,500 authentication and audit records and
// 1,000 phone records, twenty minutes apart and ending about now, served a
// page at a time with a delay; the 9th audit request answers 503 once, which
// the program retries with a WARNING.
struct Backfill {
  E2eEnvironment env;
  Receiver security;
  Receiver phone;
  static constexpr const char* LONG_ID = "phone-logs-of-the-whole-organisation-since-march";

  explicit Backfill(int page_delay_ms) {
    env.start_simulator({"--records-authentication", "1500", "--records-audit", "1500",
                         "--records-phone", "1000", "--step-ms", "1200000", "--base-time",
                         days_ago(21, true)});
    // A type's faults apply in the order queued: the 503 first.
    env.control("POST", "/__control/faults/audit",
                R"([{"after":8,"status":503,"retry_after":"0"}])");
    if (page_delay_ms > 0)
      env.control("POST", "/__control/faults/*",
                  fmt::format(R"({{"delay_ms":{},"times":100000}})", page_delay_ms));
    security = env.start_receiver();
    phone = env.start_receiver();
    env.write_config(tcp_job_yaml("security", {"authentication", "audit"}, security.port, 50) +
                     fmt::format("    from_datetime: \"{}\"\n", days_ago(22, false)) +
                     tcp_job_yaml(LONG_ID, {"phone"}, phone.port, 50));
  }

  // The program's WARNING lines, as its log file holds them.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : split_lines(env.program_log()))
      if (line.find("Z WARNING  ") != std::string::npos) out.push_back(line);
    return out;
  }
};

// The records a status line names for a job ("<id...>  done  3000 records").
std::optional<long> records_shown(const std::string& line) {
  static const std::regex re(R"(\s(\d+) records\s)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return std::stol(m[1]);
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(text))
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

TEST(Progress, LiveStatusOnATerminalEndsWithEveryJobDoneAndTheLogLinesWhole) {
  Backfill backfill(100);
  E2eEnvironment& env = backfill.env;
  TerminalSession terminal(env.dir(), env.program_args(true), E2eEnvironment::secrets_env(), 140,
                           30);

  // The status appears while the jobs run: counts, rate, bars.
  std::string running;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : lines_with(terminal.screen(), "security")) {
          const auto records = records_shown(line);
          if (line.find(" ETA ") != std::string::npos && records && *records > 0 &&
              line.find("% [#") != std::string::npos)
            running = line;
        }
        return !running.empty();
      },
      30s, 50ms))
      << terminal.screen();
  EXPECT_THAT(running, HasSubstr("rec/s"));
  EXPECT_THAT(running, HasSubstr("authentication"));

  // A narrower terminal: the status is drawn again to fit it.
  terminal.resize(72, 30);
  EXPECT_TRUE(eventually(
      [&] {
        const auto screen = terminal.screen();
        const auto shown = lines_with(screen, " ETA ");
        if (shown.empty()) return !lines_with(screen, "  done  ").empty();
        for (const auto& line : shown)
          if (line.size() > 71) return false;
        return true;
      },
      10s, 50ms))
      << terminal.screen();

  ASSERT_EQ(terminal.wait_for_exit(60s), 0) << terminal.history() << env.program_log();
  const std::string screen = terminal.screen();
  const std::string history = terminal.history();

  // The final screen names every job done, with what its receiver got.
  ASSERT_TRUE(eventually([&] { return backfill.security.lines().size() >= 3000; }, 5s));
  ASSERT_TRUE(eventually([&] { return backfill.phone.lines().size() >= 1000; }, 5s));
  const auto security_lines = lines_with(screen, "security  ");
  ASSERT_EQ(security_lines.size(), 1u) << screen;
  EXPECT_THAT(security_lines[0], HasSubstr("  done  "));
  EXPECT_EQ(records_shown(security_lines[0]), backfill.security.lines().size()) << screen;
  const auto phone_lines = lines_with(screen, "phone-l");
  ASSERT_EQ(phone_lines.size(), 1u) << screen;
  EXPECT_THAT(phone_lines[0], HasSubstr("~"));  // the long id shortened
  EXPECT_THAT(phone_lines[0], Not(HasSubstr(Backfill::LONG_ID)));
  EXPECT_THAT(phone_lines[0], HasSubstr("  done  "));
  EXPECT_EQ(records_shown(phone_lines[0]), backfill.phone.lines().size()) << screen;
  EXPECT_THAT(screen, Not(HasSubstr(" ETA "))) << screen;

  // The warning printed mid-run stands whole on a line of its own, as the
  // log file has it.
  const auto warnings = backfill.warnings();
  ASSERT_EQ(warnings.size(), 1u) << env.program_log();
  EXPECT_THAT(warnings[0], HasSubstr("Retrying Quvela Admin API request"));
  const auto rows = split_lines(history);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), warnings[0]), 1) << history;
}

TEST(Progress, PlainLinesOnADumbTerminal) {
  Backfill backfill(120);
  E2eEnvironment& env = backfill.env;
  std::vector<std::string> argv = {"env", "TERM=dumb"};
  const auto program = env.program_args(true);
  argv.insert(argv.end(), program.begin(), program.end());
  TerminalSession terminal(env.dir(), argv, E2eEnvironment::secrets_env(), 160, 30);
  ASSERT_EQ(terminal.wait_for_exit(60s), 0) << terminal.history() << env.program_log();
  ASSERT_TRUE(
      eventually([&] { return terminal.raw_output().find(" done ") != std::string::npos; }, 5s));
  const std::string raw = terminal.raw_output();

  // No cursor movement: ordinary lines (a pseudo-terminal turns each line
  // feed into a carriage return and a line feed), one per running job every
  // few seconds, and how each job ended.
  EXPECT_EQ(raw.find('\x1b'), std::string::npos) << raw;
  EXPECT_THAT(raw, HasSubstr(" ETA "));
  EXPECT_EQ(lines_with(raw, "  done  ").size(), 2u) << raw;
  EXPECT_EQ(lines_with(raw, backfill.warnings().at(0)).size(), 1u) << raw;
}

TEST(Progress, StandardErrorThroughAPipeCarriesOnlyTheLogLines) {
  Backfill backfill(0);
  E2eEnvironment& env = backfill.env;
  const auto err = env.dir() / "stderr.txt";
  const auto status_file = env.dir() / "status.txt";
  // sh's $0 is where standard error goes, $1 where the status goes.
  std::vector<std::string> argv = {
      "sh", "-c", "s=\"$1\"; shift; { \"$@\" 2>&1 >/dev/null; echo $? > \"$s\"; } | cat > \"$0\"",
      err.string(), status_file.string()};
  const auto program = env.program_args(true);
  argv.insert(argv.end(), program.begin(), program.end());
  auto environment = E2eEnvironment::secrets_env();
  environment["TERM"] = "xterm-256color";
  Process run(Process::Options{.argv = argv, .env = environment});
  ASSERT_EQ(run.wait_for(60s), 0);
  ASSERT_EQ(read_file(status_file), "0\n") << env.program_log();

  // Exactly the lines of WARNING and above of the log file, byte for byte.
  std::string expected;
  for (const auto& line : split_lines(env.program_log()))
    if (line.find("Z WARNING  ") != std::string::npos ||
        line.find("Z ERROR    ") != std::string::npos)
      expected += line + "\n";
  ASSERT_FALSE(expected.empty());
  const std::string carried = read_file(err);
  EXPECT_EQ(carried, expected);
  for (const char c : carried)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  EXPECT_TRUE(eventually(
      [&] { return backfill.security.lines().size() + backfill.phone.lines().size() == 4000; },
      5s));
}

}  // namespace
}  // namespace qls::e2e::progress_test
