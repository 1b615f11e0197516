// Two organisations in one process: jobs of the quvela section and of a named
// account, each against a simulator of its own (its own certificate, trusted
// through the account's ca_file, its own credentials and records).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/e2e_environment.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One constant feeds the tenant's simulator, the program's environment and the final search for
// leaked secrets, so the three cannot drift apart.
const std::string TENANT_TOKEN = "tenant-system-token-77e1";
const std::string TENANT_KEY = "tenant-secret-key-4a0b-be11";

// The ids of the received bare JSON lines.
std::set<std::string> ids_of_lines(const std::vector<std::string>& lines) {
  // A set drops duplicates, so the test also compares the number of lines to notice a record that
  // was delivered twice.
  std::set<std::string> out;
  for (const auto& line : lines) {
    const auto start = line.find("\"id\":\"");
    if (start == std::string::npos) continue;
    // The marker "id":" is six characters long, so the value starts at start + 6. In
    // {"id":"audit-00007"} start is 1, end is 18 and the length is 18 - 1 - 6 = 11, which cuts out
    // audit-00007.
    const auto end = line.find('"', start + 6);
    out.insert(line.substr(start + 6, end - start - 6));
  }
  return out;
}

std::set<std::string> record_ids(const std::string& type, int count) {
  // The number is padded to five digits and counts from 0, so 250 audit records run from
  // audit-00000 to audit-00249. The ids must match those in the simulator's records.
  std::set<std::string> out;
  for (int i = 0; i < count; ++i) out.insert(fmt::format("{}-{:05}", type, i));
  return out;
}

// The tenant's simulator: a certificate of a CA that only the account trusts,
// its own credentials, `count` authentication records.
struct TenantSimulatorProcess {
  // The constructor returns once the simulator has reported its port, so the test can put `port`
  // straight into the configuration.
  explicit TenantSimulatorProcess(const E2eEnvironment& env, int count) {
    const fs::path records = env.dir() / "tenant-records.jsonl";
    // The records are written before the process starts, as their path is one of its arguments.
    test_support::write_file(records, make_records("authentication", 0, count));
    process = std::make_unique<Process>(Process::Options{
        .argv = {(fs::path(QLS_BINARY_DIR) / "tools/quvela_api_simulator").string(), "--cert",
                 (test_certs_dir() / "unknown-server.pem").string(), "--key",
                 (test_certs_dir() / "unknown-server.key").string(), "--port-file",
                 (env.dir() / "tenant.port").string(), "--control-port", "0", "--control-port-file",
                 (env.dir() / "tenant-control.port").string(), "--data-file",
                 "authentication=" + records.string()},
        .env = {{"QLS_SIM_SYSTEM_TOKEN", TENANT_TOKEN}, {"QLS_SIM_SECRET_KEY", TENANT_KEY}},
        .stderr_path = env.dir() / "tenant-simulator.err"});
    // The port file may exist before its content is written, and std::stoi throws on an empty
    // string, so the wait is for both. EXPECT is used because ASSERT returns from the function,
    // which a constructor does not allow.
    EXPECT_TRUE(eventually(
        [&] {
          return fs::exists(env.dir() / "tenant.port") &&
                 !read_file(env.dir() / "tenant.port").empty();
        },
        std::chrono::seconds(30)));
    port = std::stoi(read_file(env.dir() / "tenant.port"));
  }
  std::unique_ptr<Process> process;
  int port = 0;
};

TEST(Accounts, EachJobReadsItsAccountAndAWrongKeyFailsOnlyThatAccountsJobs) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 250);
  TenantSimulatorProcess tenant(env, 300);
  auto default_receiver = env.start_receiver();
  auto tenant_receiver = env.start_receiver();

  // The account line is indented as a key of the job in front of it, so the tenant's job must stay
  // last in this string.
  const std::string jobs =
      tcp_job_yaml("own-logs", {"audit"}, default_receiver.port, 100) +
      tcp_job_yaml("tenant-logs", {"authentication"}, tenant_receiver.port, 100) +
      "    account: tenant-a\n";
  std::string config = env.config_text(jobs);
  // system_token and secret_key hold names of environment variables, whose values are set below,
  // so the configuration file itself contains no secret.
  const std::string accounts = fmt::format(
      "quvela_accounts:\n  - name: tenant-a\n    api_server: https://localhost:{}\n"
      "    system_token: E2E_TENANT_TOKEN\n    secret_key: E2E_TENANT_KEY\n"
      "    ca_file: {}\n",
      tenant.port, (test_certs_dir() / "unknown-ca.pem").string());
  // quvela_accounts is a top-level key and has to go in before another one starts. If "sync_jobs:"
  // were not found, insert would throw std::out_of_range.
  config.insert(config.find("sync_jobs:"), accounts);
  test_support::write_file(env.config_file(), config);
  env.set_program_env("E2E_TENANT_TOKEN", TENANT_TOKEN);
  env.set_program_env("E2E_TENANT_KEY", TENANT_KEY);

  EXPECT_EQ(env.run_program(true), 0) << env.program_log();
  EXPECT_EQ(ids_of_lines(default_receiver.lines()), record_ids("audit", 250));
  EXPECT_EQ(ids_of_lines(tenant_receiver.lines()), record_ids("authentication", 300));
  // The sets above prove that the right records came; the line counts prove that none came twice.
  EXPECT_EQ(default_receiver.lines().size(), 250u);
  EXPECT_EQ(tenant_receiver.lines().size(), 300u);

  // --validate names each job's account.
  auto validate = env.start_program(false, {"--validate"});
  EXPECT_EQ(validate->wait_for(std::chrono::seconds(30)), 0);
  const std::string report = read_file(env.dir() / "program.out");
  EXPECT_THAT(report, HasSubstr("Sync job: id=tenant-logs account=tenant-a endpoints="));
  // "endpoints=" directly after the id shows that a job without an account gets no account field
  // in the report.
  EXPECT_THAT(report, HasSubstr("Sync job: id=own-logs endpoints="));

  // The tenant's key goes wrong: only its job fails, the other delivers.
  env.add_records("audit", 250, 50);
  // The next run starts a new process, which receives the changed value; the simulator still
  // expects the old key.
  env.set_program_env("E2E_TENANT_KEY", "a-wrong-tenant-key-0000");
  EXPECT_EQ(env.run_program(true), 1);
  // The receivers stay the same across both runs, so their lines add up: 250 + 50 = 300 audit
  // records, while the tenant's count remains at the 300 of the first run.
  EXPECT_EQ(ids_of_lines(default_receiver.lines()), record_ids("audit", 300));
  EXPECT_EQ(tenant_receiver.lines().size(), 300u);
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr("One-shot sync job failed: job_id=tenant-logs "));
  EXPECT_THAT(log, HasSubstr("Signature is invalid."));
  EXPECT_THAT(log, HasSubstr("Synchronization failed for 1 job(s): tenant-logs."));

  // No secret of either account anywhere the program writes.
  const std::string everything =
      log + read_file(env.dir() / "program.out") + read_file(env.dir() / "program.err");
  // The wrong key is searched for as well, since a rejected secret could be quoted in the error
  // that reports it.
  for (const std::string& secret :
       {SYSTEM_TOKEN, SECRET_KEY, TENANT_TOKEN, TENANT_KEY, std::string("a-wrong-tenant-key-0000")})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace qls::e2e
