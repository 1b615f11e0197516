// Named Admin API accounts: each checked as the quvela section is, with its
// name in every message; jobs name them; the quvela section becomes optional
// once every job names an account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace qls::config::testing {
namespace {

const std::string JOB_A = "{id: a, quvela_endpoints: [{type: audit}], target: " + GOOD_TARGET;

// A document with the given quvela_accounts value and jobs (flow text), and
// the quvela section when `with_quvela`.
std::string with_accounts(const std::string& accounts, const std::string& jobs,
                          bool with_quvela = true) {
  return (with_quvela ? QUVELA_SECTION : std::string()) + "quvela_accounts: " + accounts +
         "\nsync_jobs: " + jobs + "\n";
}

std::string account(const std::string& name, const std::string& body) {
  return "{name: " + name + ", " + body + "}";
}

const std::string GOOD_KEYS = "api_server: 'https://api-2', system_token: t2, secret_key: k2";

TEST(AccountsConfig, JobsReadTheirAccountAndTheQuvelaSectionOtherwise) {
  const test_support::TempDir dir;
  const std::string ca = (dir.path() / "ca.pem").string();
  test_support::write_file(ca, "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
  const auto c = load(with_accounts(
      "[" + account("tenant-a", GOOD_KEYS + ", ca_file: '" + ca + "'") + "]",
      "[" + JOB_A + ", account: ' tenant-a '}, {id: b, quvela_endpoints: [{type: phone}], " +
          "target: " + GOOD_TARGET + "}]"));
  ASSERT_EQ(c.quvela_accounts.size(), 1u);
  EXPECT_EQ(c.quvela_accounts[0].name, "tenant-a");
  EXPECT_EQ(c.sync_jobs[0].account, "tenant-a");
  EXPECT_EQ(c.account_of(c.sync_jobs[0]).api_server, "https://api-2");
  EXPECT_EQ(c.account_of(c.sync_jobs[0]).system_token, "t2");
  EXPECT_EQ(c.account_of(c.sync_jobs[0]).ca_file, ca);
  EXPECT_EQ(c.account_of(c.sync_jobs[1]).api_server, "https://api-1");
  EXPECT_EQ(Config::account_name(c.sync_jobs[0]), "tenant-a");
  EXPECT_EQ(Config::account_name(c.sync_jobs[1]), "");

  // Every job naming an account: no quvela section needed.
  const auto only = load(
      with_accounts("[" + account("t", GOOD_KEYS) + "]", "[" + JOB_A + ", account: t}]", false));
  EXPECT_FALSE(only.quvela);
  EXPECT_EQ(only.account_of(only.sync_jobs[0]).secret_key, "k2");
}

TEST(AccountsConfig, SecretsComeThroughTheSecretSource) {
  ::setenv("QLS_TEST_TENANT_TOKEN", "token-from-env", 1);
  ::setenv("QLS_TEST_TENANT_KEY", "key-from-env", 1);
  const auto c = load("global: {secret_source: env}\n" +
                      with_accounts("[" +
                                        account("t",
                                                "api_server: 'https://api-2', system_token: "
                                                "QLS_TEST_TENANT_TOKEN, secret_key: "
                                                "QLS_TEST_TENANT_KEY") +
                                        "]",
                                    "[" + JOB_A + ", account: t}]", false));
  EXPECT_EQ(c.account_of(c.sync_jobs[0]).system_token, "token-from-env");
  EXPECT_EQ(c.account_of(c.sync_jobs[0]).secret_key, "key-from-env");
  EXPECT_EQ(message_of("global: {secret_source: env}\n" +
                       with_accounts("[" +
                                         account("t",
                                                 "api_server: 'https://api-2', system_token: "
                                                 "QLS_TEST_NO_SUCH_VARIABLE, secret_key: k") +
                                         "]",
                                     "[" + JOB_A + ", account: t}]", false)),
            "Environment variable `QLS_TEST_NO_SUCH_VARIABLE` does not exist for `system_token` "
            "in account 't'.");
}

TEST(AccountsConfig, EveryRuleHasItsMessage) {
  const std::string job_t = "[" + JOB_A + ", account: t}]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with_accounts("{}", job_t), "Section 'quvela_accounts' must be a list of accounts."},
      {with_accounts("[1]", job_t),
       "Invalid entry in 'quvela_accounts' at index 0. Each item must be a configuration object."},
      {with_accounts("[{" + GOOD_KEYS + "}]", job_t),
       "Field 'name' is missing in quvela_accounts[0]."},
      {with_accounts("[" + account("' '", GOOD_KEYS) + "]", job_t),
       "Field 'name' in quvela_accounts[0] must be a non-empty string."},
      {with_accounts("[" + account("t", GOOD_KEYS) + ", " + account("t", GOOD_KEYS) + "]", job_t),
       "Duplicate account name 't' found in quvela_accounts[1]. Account names must be unique."},
      {with_accounts("[" + account("t", "system_token: a, secret_key: b") + "]", job_t),
       "Field 'api_server' is missing in account 't'!"},
      {with_accounts(
           "[" + account("t", "api_server: 'https://x', system_token: [1], secret_key: b") + "]",
           job_t),
       "Field 'system_token' in account 't' must be a non-empty string."},
      {with_accounts(
           "[" + account("t", "api_server: 'http://x', system_token: a, secret_key: b") + "]",
           job_t),
       "Invalid api_server scheme in account 't': 'http'. Expected: https."},
      {with_accounts(
           "[" + account("t", "api_server: 'https://x:99999', system_token: a, secret_key: b") +
               "]",
           job_t),
       "Invalid port in the api_server in account 't': https://x:99999"},
      {with_accounts(
           "[" + account("t", "api_server: 'https://u:p@x', system_token: a, secret_key: b") + "]",
           job_t),
       "Field 'api_server' in account 't' must not contain username or password."},
      {with_accounts(
           "[" + account("t", "api_server: 'https://x/path', system_token: a, secret_key: b") + "]",
           job_t),
       "Field 'api_server' in account 't' must contain only scheme, host and optional port."},
      {with_accounts("[" + account("t", GOOD_KEYS + ", ca_file: /no/such/file") + "]", job_t),
       "Field 'ca_file' in account 't' must name a readable file: /no/such/file"},
      {with_accounts("[" + account("t", GOOD_KEYS) + "]", "[" + JOB_A + ", account: u}]"),
       "Field 'account' in sync job 'a' names no account of quvela_accounts: 'u'."},
      {with_accounts("[" + account("t", GOOD_KEYS) + "]", "[" + JOB_A + ", account: ''}]"),
       "Field 'account' in sync job 'a' must be a non-empty string."},
      // A job without an account needs the quvela section.
      {with_accounts("[" + account("t", GOOD_KEYS) + "]", "[" + JOB_A + "}]", false),
       "Section 'quvela' is missing or invalid in the configuration file!"},
      {with_accounts("[" + account("t", GOOD_KEYS) + "]", job_t, false), "<loaded>"},
      {with_accounts("[" + account("t", GOOD_KEYS + ", extra: 1") + "]", job_t), "<loaded>"},
  };
  for (const auto& [yaml, message] : cases) EXPECT_EQ(message_of(yaml), message) << yaml;
}

}  // namespace
}  // namespace qls::config::testing
