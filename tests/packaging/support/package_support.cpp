/*
 * Runs shell commands, finds the built package and reads what it unpacks to, and carries out a
 * whole one-shot delivery. Commands are passed to a shell as one string, so callers quote paths
 * with shell_word first. run_command leaves its status for the caller to judge, while package_file
 * and expect_one_shot_delivery record GoogleTest failures themselves and so belong inside a
 * running test.
 */
#include "packaging/support/package_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>

namespace qls::packaging {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // The status stays -1 here, which no finished command can give.
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Output is read to its end before pclose, so the command never blocks on a full pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // A command killed by SIGTERM, signal 15, gives 143.
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

std::string shell_word(std::string_view text) {
  std::string out = "'";
  // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path package_build_dir() { return QLS_PACKAGE_BUILD_DIR; }

fs::path package_file() {
  // words drops the line break after dpkg's answer; at(0) throws if there was no answer.
  const fs::path file = package_build_dir() /
                        fmt::format("quvela-log-sync_{}_{}.deb", QLS_VERSION,
                                    words(run_command("dpkg --print-architecture").output).at(0));
  if (!fs::exists(file)) ADD_FAILURE() << "no package " << file << " (run the fixture first)";
  return file;
}

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(entry.path(), root).string();
    // A link to a folder gets no slash, and the iterator does not descend into it.
    if (entry.is_directory() && !entry.is_symlink()) relative += "/";
    out.insert(relative);
  }
  return out;
}

UnitSettings read_unit(const fs::path& file) {
  UnitSettings settings;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Section headers are skipped, so equal names from different sections share one list.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first "=" only: "Environment=A=b" gives the value "A=b".
    settings[line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return settings;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto start = text.find_first_not_of(" \t\n", pos);
    if (start == std::string_view::npos) break;
    // Without a later blank the search gives npos, which min cuts to the end of the text.
    const auto end = std::min(text.find_first_of(" \t\n", start), text.size());
    out.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::string audit_job_yaml(const std::string& id, int receiver_port) {
  return fmt::format(
      "  - id: {}\n    quvela_endpoints:\n      - type: audit\n    target:\n"
      "      hostname: 127.0.0.1\n      port: {}\n      protocol: TCP\n",
      id, receiver_port);
}

void expect_one_shot_delivery(e2e::E2eEnvironment& env, e2e::Receiver& receiver,
                              std::vector<std::string> command, int count) {
  command.push_back("--once");
  e2e::Process program({.argv = env.trusting_test_ca(command),
                        .env = e2e::E2eEnvironment::secrets_env(),
                        .stdout_path = env.dir() / "installed.out",
                        .stderr_path = env.dir() / "installed.err"});
  const auto status = program.wait_for(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0) << e2e::read_file(env.dir() / "installed.err");
  const auto expected = static_cast<std::size_t>(count);
  // The result is not needed: after a timeout the next check fails and shows the real count.
  e2e::eventually([&] { return receiver.lines().size() >= expected; }, 5s);
  EXPECT_EQ(receiver.lines().size(), expected);
}

}  // namespace qls::packaging
