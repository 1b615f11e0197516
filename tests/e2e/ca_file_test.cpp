// The quvela section's ca_file: the built program, whose system store does
// not hold the simulator's CA, trusts the Admin API only through that file.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/e2e_environment.hpp"

namespace qls::e2e {
namespace {

using ::testing::HasSubstr;

TEST(CaFile, TrustsTheAdminApiInPlaceOfTheSystemStore) {
  E2eEnvironment env;
  env.set_test_ca_in_system_store(false);
  env.start_simulator({"--records", "30"});
  Receiver receiver = env.start_receiver();
  const std::string job = fmt::format(
      "  - id: trusted\n    quvela_endpoints: [{{type: audit}}]\n    checkpoint_enabled: false\n"
      "    target: {{hostname: 127.0.0.1, port: {}, protocol: TCP}}\n",
      receiver.port);

  // With debug on, the log shows the failure's root cause.
  const std::string debug_log = "log:\n  debug: true\n";
  env.write_config(job, debug_log);
  ASSERT_EQ(env.run_program(true), 1) << env.program_log();
  EXPECT_THAT(env.program_log(), HasSubstr("SSL certificate problem"));
  EXPECT_EQ(receiver.received(), "");

  std::string config = env.config_text(job, debug_log);
  config.insert(config.find("sync_jobs:"), "  ca_file: " + env.test_ca_file().string() + "\n");
  std::ofstream(env.config_file(), std::ios::trunc) << config;
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(receiver.lines().size(), 30u);
}

}  // namespace
}  // namespace qls::e2e
