// The example configuration, copied verbatim, against the bundled simulator
// and a receiver on the ports it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "config/config_keys.hpp"
#include "support/e2e_environment.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path EXAMPLE = fs::path(QLS_SOURCE_DIR) / "config/config.yaml.example";

std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return {};
  return m[1];
}

TEST(ExampleConfiguration, DocumentsEveryKey) {
  const std::string example = read_file(EXAMPLE);
  for (const auto& path : config::known_config_keys()) {
    const std::string key = path.substr(path.find_last_of(".]") + 1);
    // Set, or shown commented out, at the start of a line.
    EXPECT_TRUE(std::regex_search(example, std::regex("\n *(# |- )?" + key + ":")))
        << "not in the example: " << path;
  }
}

TEST(ExampleConfiguration, RunsVerbatimAgainstTheSimulator) {
  E2eEnvironment env;
  const std::string example = read_file(EXAMPLE);
  const std::string api_port = first_match(example, "\n  api_server: \"https://localhost:(\\d+)\"");
  const std::string target_port = first_match(example, "\n      port: (\\d+)");
  ASSERT_FALSE(api_port.empty());
  ASSERT_FALSE(target_port.empty());
  fs::copy_file(EXAMPLE, env.config_file());

  // The example holds the simulator's own default credentials, which the
  // environment's variables would replace: files take precedence.
  std::ofstream(env.dir() / "token") << "test-system-token\n";
  std::ofstream(env.dir() / "key") << "test-secret-key\n";
  env.start_simulator({"--port", api_port, "--records", "40", "--system-token-file",
                       (env.dir() / "token").string(), "--secret-key-file",
                       (env.dir() / "key").string()});
  Process receiver(
      {.argv = {(fs::path(QLS_BINARY_DIR) / "tools/tcp_line_receiver").string(), "--port",
                target_port, "--port-file", (env.dir() / "receiver.port").string(), "--output",
                (env.dir() / "received").string()}});
  ASSERT_TRUE(wait_for_file(env.dir() / "receiver.port"));

  auto validate = env.start_program(false, {"--validate"});
  ASSERT_EQ(validate->wait_for(std::chrono::seconds(30)), 0);
  EXPECT_EQ(read_file(env.dir() / "program.err"), "");  // no unknown key

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_THAT(env.program_log(), HasSubstr("One-shot synchronization finished: sync_jobs=1"));
  // Every authentication record, and the audit records the filter keeps.
  EXPECT_GE(read_file(env.dir() / "received").size(), 40u * 100);
}

}  // namespace
}  // namespace qls::e2e
