// --test-connections of the built program: every probe against the simulator
// and a receiver, then one fault at a time; each failure shows its root
// cause, no output shows a secret, and nothing is sent, locked or written.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the program with --test-connections against a simulator and a receiver, then compares its
// exit status and its two output files with what each setup should give. The job written by
// jobs_yaml has two API endpoints and one target, which makes three probes per run. The receiver's
// own record is checked as well, since the program's output alone cannot show that nothing was
// sent. This key is a marker that differs from the real one, so its appearance in any output can
// be recognised.
const std::string WRONG_SECRET_KEY = "e2e-wrong-secret-key-31337";

// The doubled braces are fmt escapes and come out as single YAML braces; only the hostname and
// port are filled in.
std::string jobs_yaml(const std::string& hostname, int port) {
  return fmt::format(
      "  - id: probed\n    quvela_endpoints: [{{type: audit}}, {{type: phone}}]\n"
      "    target: {{hostname: {}, port: {}, protocol: TCP}}\n",
      hostname, port);
}

struct ProbeRun {
  int status;
  std::string out;
  std::string err;
};

// Output files left by an earlier run are removed first, so what is read back belongs to this run.
// This matters where one environment is used for several runs.
ProbeRun test_connections(E2eEnvironment& env) {
  fs::remove(env.dir() / "program.out");
  fs::remove(env.dir() / "program.err");
  const auto status =
      env.start_program(false, {"--test-connections"})->wait_for(std::chrono::seconds(60));
  // If the program gives no status within 60 seconds, -1 is reported, which matches neither the 0
  // nor the 1 that the tests expect.
  return {status.value_or(-1), read_file(env.dir() / "program.out"),
          read_file(env.dir() / "program.err")};
}

// The wrong key is searched for as well, because in one case it is the key the program really
// holds. Both output streams are checked, since a failure could be written to either.
void expect_no_secret(const ProbeRun& run) {
  for (const auto& secret : {SYSTEM_TOKEN, SECRET_KEY, WRONG_SECRET_KEY}) {
    EXPECT_THAT(run.out, Not(HasSubstr(secret)));
    EXPECT_THAT(run.err, Not(HasSubstr(secret)));
  }
}

TEST(TestConnections, EveryProbeOkSendsNothingAndWritesNothing) {
  E2eEnvironment env;
  env.start_simulator({"--records", "40"});
  Receiver receiver = env.start_receiver();
  env.write_config(jobs_yaml("127.0.0.1", receiver.port));

  const ProbeRun run = test_connections(env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("Sync job: id=probed endpoints=audit,phone"));
  // This is one joined text, so the order of the lines matters and nothing may come between them:
  // API probes in endpoint order, then the target, then the summary.
  EXPECT_THAT(run.out, HasSubstr("Configuration is valid: sync_jobs=1\n"
                                 "Connection test: job_id=probed api endpoint=audit: OK\n"
                                 "Connection test: job_id=probed api endpoint=phone: OK\n" +
                                 fmt::format("Connection test: job_id=probed target=127.0.0.1:{} "
                                             "protocol=TCP: OK\n",
                                             receiver.port) +
                                 "Connection tests passed: probes=3\n"));
  expect_no_secret(run);

  // The target saw one connection and not a byte; no checkpoint, lock or log.
  EXPECT_TRUE(eventually(
      [&] { return read_file(receiver.stats).find("\"connections\":1") != std::string::npos; },
      std::chrono::seconds(10)))
      << read_file(receiver.stats);
  EXPECT_THAT(read_file(receiver.stats), HasSubstr("\"bytes\":0"));
  // Connecting is allowed but sending is not, so the receiver must have counted the connection and
  // still hold no data.
  EXPECT_EQ(receiver.received(), "");
  EXPECT_FALSE(fs::exists(env.checkpoints_dir()));
  EXPECT_FALSE(fs::exists(env.logs_dir()));
}

// One fault per case: status 1, the failing probe's root cause, the other
// probes still OK.
TEST(TestConnections, EachFailureShowsItsRootCauseAndNoSecret) {
  // The cases share one environment, so a change made by one stays in force for those after it.
  E2eEnvironment env;
  env.start_simulator({"--records", "5"});
  Receiver receiver = env.start_receiver();
  // A loopback port on which nothing listens, so that connecting is refused at once instead of
  // timing out.
  const int refused_port = test_support::free_loopback_port();

  struct Case {
    std::string name;
    // Runs before the configuration is written. It captures the environment by reference and must
    // also undo the previous case's fault, so that only one is active.
    std::function<void()> arrange;
    std::string hostname;
    int port;
    std::vector<std::string> expected;
    // The number of the three probes that should fail: 2 when the API cannot be used, as both
    // endpoints go through it, and 1 when only the target is at fault.
    int failed;
  };
  // The order must be kept. The second case restores the right key before removing the CA, the
  // third puts the CA back, and the fourth needs no change because its fault is the hostname.
  // Names under .invalid are reserved and never resolve, so that failure does not depend on the
  // network.
  const std::vector<Case> cases = {
      {"wrong secret key",
       [&] { env.set_program_env("E2E_QUVELA_SECRET_KEY", WRONG_SECRET_KEY); },
       "127.0.0.1",
       receiver.port,
       {"api endpoint=audit: FAILED QuvelaApiStatusCodeError: Quvela Admin API request failed "
        "with HTTP 401",
        "Signature is invalid.",
        "target=127.0.0.1:" + std::to_string(receiver.port) + " protocol=TCP: OK"},
       2},
      {"untrusted certificate",
       [&] {
         env.set_program_env("E2E_QUVELA_SECRET_KEY", SECRET_KEY);
         env.set_test_ca_in_system_store(false);
       },
       "127.0.0.1",
       receiver.port,
       {"api endpoint=phone: FAILED QuvelaApiConnectionError", "SSL certificate problem"},
       2},
      {"closed target port",
       [&] { env.set_test_ca_in_system_store(true); },
       "127.0.0.1",
       refused_port,
       {"api endpoint=audit: OK",
        fmt::format("target=127.0.0.1:{} protocol=TCP: FAILED SiemDeliveryError: Failed to "
                    "connect to SIEM target 127.0.0.1:{}.; cause: ",
                    refused_port, refused_port),
        "Connection refused"},
       1},
      {"unresolvable target",
       [] {},
       "qls-no-such-host.invalid",
       receiver.port,
       {"target=qls-no-such-host.invalid:" + std::to_string(receiver.port) +
            " protocol=TCP: FAILED SiemDeliveryError",
        "[asio.netdb:"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    env.write_config(jobs_yaml(c.hostname, c.port));
    const ProbeRun run = test_connections(env);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Failure details are expected on standard output, next to the probes that passed, not on the
    // error stream.
    for (const auto& text : c.expected) EXPECT_THAT(run.out, HasSubstr(text));
    EXPECT_THAT(run.out,
                HasSubstr(fmt::format("Connection tests failed: failed={} probes=3\n", c.failed)));
    expect_no_secret(run);
  }
  // Checked once after the loop, so it covers the runs in which the target probe succeeded as well
  // as those in which it failed.
  EXPECT_EQ(receiver.received(), "");
  EXPECT_FALSE(fs::exists(env.checkpoints_dir()));
}

}  // namespace
}  // namespace qls::e2e
