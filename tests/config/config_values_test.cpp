// What accepted configurations turn into.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config_test_support.hpp"

namespace qls::config::testing {
namespace {

// Loads YAML texts and compares either the resulting Config field by field or, for refused values,
// the exact message that message_of returns. Most texts come from the support helpers, which vary
// one part of a valid document, so a failure points at that part. Tests that look at a single job
// go through only_job, which returns a reference into the Config it is given. That Config must
// therefore be kept in a named variable for as long as the job is used. An accepted value shows as
// "<loaded>" where only acceptance matters.
const SyncJobsConfig& only_job(const Config& c) {
  EXPECT_EQ(c.sync_jobs.size(), 1u);
  return c.sync_jobs.front();
}

TEST(ConfigValues, DefaultsOfAMinimalDocument) {
  const Config c = load(with_job_keys(""));
  EXPECT_FALSE(c.log.debug);
  EXPECT_EQ(c.log.log_files_count, 7);
  EXPECT_FALSE(c.log.syslog_enabled);
  EXPECT_EQ(c.log.format, LogFormat::TEXT);
  EXPECT_EQ(c.global_config.secret_source, SecretSource::PLAIN);
  EXPECT_FALSE(c.global_config.proxy_url);
  EXPECT_EQ(c.global_config.page_memory_budget_mib, 64);
  EXPECT_EQ(c.quvela->api_server, "https://api-1");
  EXPECT_EQ(c.quvela->system_token, "tok");
  EXPECT_EQ(c.quvela->secret_key, "key");
  const auto& job = only_job(c);
  EXPECT_EQ(job.id, "a");
  ASSERT_EQ(job.quvela_endpoints.size(), 1u);
  EXPECT_EQ(job.quvela_endpoints[0].type, QuvelaEndpointTypeConfig::AUDIT);
  EXPECT_FALSE(job.quvela_endpoints[0].filter);
  EXPECT_EQ(job.target.hostname, "host-a");
  EXPECT_EQ(job.target.port, 514);
  EXPECT_EQ(job.target.protocol(), ServerProtocol::TCP);
  EXPECT_EQ(job.target.format, TargetFormat::JSON);
  EXPECT_EQ(job.target.envelope, TargetEnvelope::BARE);
  EXPECT_EQ(job.target.settings_of<TcpTargetSettings>()->framing, TargetFraming::LINE_FEED);
  EXPECT_EQ(job.interval, 60);
  EXPECT_EQ(job.per_page, 100);
  EXPECT_FALSE(job.from_datetime);
  EXPECT_TRUE(job.checkpoint_enabled);
}

TEST(ConfigValues, EveryKeySet) {
  const Config c = load(
      "log: {debug: yes, log_files_count: 3, syslog_enabled: on, format: json}\n"
      "global: {secret_source: plain, proxy_url: '  HTTP://Proxy-1:3128  ', "
      "page_memory_budget_mib: 1_024}\n"
      "quvela: {api_server: ' https://API-1:8443/ ', system_token: ' tok ', secret_key: key}\n"
      "sync_jobs:\n"
      "- id: ' job-1 '\n"
      "  quvela_endpoints: [{type: phone, filter: '  x  '}, {type: activity, filter: }]\n"
      "  target: {hostname: 'host-a.b-c.', port: '514', protocol: TCP, format: cef, envelope: "
      "rfc5424, framing: octet_counting}\n"
      "  interval: ' +1_200 '\n"
      "  per_page: '100'\n"
      "  from_datetime: '2024-1-5 7:05:00'\n"
      "  checkpoint_enabled: No\n"
      "- {id: job-2, quvela_endpoints: [{type: phone}], target: {hostname: '::1', port: 1, "
      "protocol: TCP}}\n"
      "- {id: job-3, quvela_endpoints: [{type: audit}], target: {hostname: h, port: 2514, "
      "protocol: RELP, envelope: rfc5424}}\n");
  EXPECT_TRUE(c.log.debug);
  EXPECT_EQ(c.log.log_files_count, 3);
  EXPECT_TRUE(c.log.syslog_enabled);
  EXPECT_EQ(c.log.format, LogFormat::JSON);
  EXPECT_EQ(c.global_config.proxy_url, "HTTP://Proxy-1:3128");
  EXPECT_EQ(c.global_config.page_memory_budget_mib, 1024);
  EXPECT_EQ(c.quvela->api_server, "https://API-1:8443");
  EXPECT_EQ(c.quvela->system_token, "tok");
  ASSERT_EQ(c.sync_jobs.size(), 3u);
  const auto& job = c.sync_jobs[0];
  EXPECT_EQ(job.id, "job-1");
  ASSERT_EQ(job.quvela_endpoints.size(), 2u);
  EXPECT_EQ(job.quvela_endpoints[0].filter, "x");
  EXPECT_EQ(job.quvela_endpoints[1].type, QuvelaEndpointTypeConfig::ACTIVITY);
  EXPECT_FALSE(job.quvela_endpoints[1].filter);
  EXPECT_EQ(job.target.hostname, "host-a.b-c.");
  EXPECT_EQ(job.target.port, 514);
  EXPECT_EQ(job.target.format, TargetFormat::CEF);
  EXPECT_EQ(job.target.envelope, TargetEnvelope::RFC5424);
  EXPECT_EQ(job.target.settings_of<TcpTargetSettings>()->framing, TargetFraming::OCTET_COUNTING);
  EXPECT_EQ(job.interval, 1200);
  EXPECT_EQ(job.per_page, 100);
  ASSERT_TRUE(job.from_datetime);
  EXPECT_EQ(*job.from_datetime, utils::NaiveDateTime::from_fields(2024, 1, 5, 7, 5, 0));
  EXPECT_FALSE(job.checkpoint_enabled);
  EXPECT_EQ(c.sync_jobs[1].target.hostname, "::1");
  EXPECT_EQ(c.sync_jobs[2].target.protocol(), ServerProtocol::RELP);
  EXPECT_EQ(c.sync_jobs[2].target.envelope, TargetEnvelope::RFC5424);
}

// Each case sets one of the two fields and expects the other at its default, 60 or 100. The
// integer forms are those of YAML 1.1: 0x10 is 16, and 1:00:00 is base sixty, 1 * 60 * 60 = 3600.
TEST(ConfigValues, IntegerFieldBounds) {
  struct Case {
    std::string keys;
    // Needs 64 bits, because the largest accepted interval, 3153600000, does not fit a signed
    // 32-bit integer.
    std::int64_t interval;
    std::int64_t per_page;
  };
  const Case cases[] = {
      {", per_page: 15", 60, 15},
      {", per_page: 1000", 60, 1000},
      {", per_page: 0x10", 60, 16},
      {", per_page: '1_5'", 60, 15},
      {", interval: 60", 60, 100},
      {", interval: 1:00:00", 3600, 100},
      {", interval: 3153600000", 3153600000, 100},
  };
  for (const auto& c : cases) {
    const Config config = load(with_job_keys(c.keys));
    EXPECT_EQ(only_job(config).interval, c.interval) << c.keys;
    EXPECT_EQ(only_job(config).per_page, c.per_page) << c.keys;
  }
}

// The first value is one above the limit. The second is 2^64 + 60, which would wrap to a valid 60
// in 64-bit arithmetic. The third has 26 digits and is quoted, so the text path must notice the
// overflow too.
TEST(ConfigValues, HugeIntervalIsRefusedNotWrapped) {
  for (const char* value : {"3153600001", "18446744073709551676", "'99999999999999999999999999'"}) {
    EXPECT_EQ(message_of(with_job_keys(std::string(", interval: ") + value)),
              "Field 'interval' in sync job 'a' must be less than or equal to 3153600000.")
        << value;
  }
  // This field has no smaller limit of its own at the top, so the message names the largest signed
  // 64-bit value, 2^63 - 1.
  EXPECT_EQ(message_of(with_log("log_files_count: 99999999999999999999")),
            "Field 'log.log_files_count' must be less than or equal to 9223372036854775807.");
}

TEST(ConfigValues, TargetHostNames) {
  struct Case {
    const char* hostname;  // as written in the flow mapping
    const char* result;
  };
  const Case cases[] = {
      {"host-a.b-c", "<loaded>"},
      {"host-a.b-c.", "<loaded>"},
      {"10.0.0.5", "<loaded>"},
      {"'::1'", "<loaded>"},
      {"'fe80::1%eth0'", "<loaded>"},
      {"'::ffff:10.0.0.1'", "<loaded>"},
      {"'123'", "<loaded>"},
      {"1.2.3", "<loaded>"},
      {"1.2.3.4.5", "<loaded>"},
      {"'[::1]'", "Field 'target.hostname for job 'a'' must not contain a port."},
      {"'host-a:514'", "Field 'target.hostname for job 'a'' must not contain a port."},
      {"'fe80::1%'", "Field 'target.hostname for job 'a'' must not contain a port."},
      {"'tcp://host-a'",
       "Field 'target.hostname for job 'a'' must be a hostname or IP address, not a URL."},
      {"300.1.1.1", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {"10.0.0.01", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {"256.1.1.1", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {"my_host", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {"'-host'", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {"'a..b'", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {"'.'", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {"'hôst'", "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
  };
  // message_of gives "<loaded>" on success, so accepted and refused names go through the same
  // comparison.
  for (const auto& c : cases)
    EXPECT_EQ(message_of(with_target(std::string("hostname: ") + c.hostname +
                                     ", port: 514, protocol: TCP")),
              c.result)
        << c.hostname;
  // 63 characters is the longest label DNS allows. The first name uses exactly that many, and the
  // second adds one more to reach 64.
  const std::string label63(63, 'a');
  EXPECT_EQ(message_of(with_target("hostname: " + label63 + ".b, port: 1, protocol: TCP")),
            "<loaded>");
  EXPECT_EQ(message_of(with_target("hostname: " + label63 + "a.b, port: 1, protocol: TCP")),
            "Field 'target.hostname for job 'a'' must be a valid hostname or IP address.");
}

TEST(ConfigValues, TargetsListFillsTargetThenMoreTargets) {
  const Config one = load(with_job_keys(""));
  EXPECT_TRUE(only_job(one).more_targets.empty());
  EXPECT_EQ(only_job(one).all_targets().size(), 1u);
  const Config two =
      load(with_jobs("[{id: a, quvela_endpoints: [{type: audit}], targets: [" + GOOD_TARGET +
                     ", {hostname: host-b, port: 6514, protocol: TLS, format: cef}]}]"));
  const SyncJobsConfig& job = only_job(two);
  EXPECT_EQ(job.target, only_job(one).target);
  ASSERT_EQ(job.more_targets.size(), 1u);
  EXPECT_EQ(job.more_targets[0].hostname, "host-b");
  EXPECT_EQ(job.more_targets[0].protocol(), ServerProtocol::TLS);
  EXPECT_EQ(job.more_targets[0].format, TargetFormat::CEF);
  EXPECT_EQ(job.all_targets().size(), 2u);
  EXPECT_FALSE(job == only_job(one));
}

// An endpoint type may be repeated as long as the repeats are in different jobs; here the two jobs
// differ only in their id.
TEST(ConfigValues, SameEndpointTypeInTwoJobs) {
  const Config c = load(
      with_jobs("[{id: a, quvela_endpoints: [{type: audit}], target: " + GOOD_TARGET +
                "}, {id: b, quvela_endpoints: [{type: audit}], target: " + GOOD_TARGET + "}]"));
  EXPECT_EQ(c.sync_jobs.size(), 2u);
}

// Keys written in a mapping win over merged ones, and the last of a repeated key wins. For job a,
// per_page is 50 from the merge, then 20, then 30, and 30 is the result. The extra top-level
// sections that hold the anchors must not be refused.
TEST(ConfigValues, AnchorsMergeKeysAndRepeatedKeys) {
  const Config c =
      load(QUVELA_SECTION +
           "defaults: &defaults {interval: 120, per_page: 50, checkpoint_enabled: false}\n"
           "siem: &siem {hostname: siem-1, port: 514, protocol: TCP, format: cef}\n"
           "sync_jobs:\n"
           "- <<: *defaults\n"
           "  id: a\n"
           "  quvela_endpoints: [{type: audit}]\n"
           "  target: {<<: *siem, port: 6514}\n"
           "  per_page: 20\n"
           "  per_page: 30\n"
           "- id: b\n"
           "  quvela_endpoints: [{type: phone}]\n"
           "  target: *siem\n");
  ASSERT_EQ(c.sync_jobs.size(), 2u);
  const auto& a = c.sync_jobs[0];
  EXPECT_EQ(a.interval, 120);
  EXPECT_EQ(a.per_page, 30);
  EXPECT_FALSE(a.checkpoint_enabled);
  EXPECT_EQ(a.target.hostname, "siem-1");
  EXPECT_EQ(a.target.port, 6514);
  EXPECT_EQ(a.target.format, TargetFormat::CEF);
  // Job b uses the anchored mapping directly and still sees 514, so job a's port override must not
  // write back into the shared mapping.
  EXPECT_EQ(c.sync_jobs[1].target.port, 514);
}

TEST(ConfigValues, SecretsFromEnvironmentAreTakenExactly) {
  ::setenv("QLS_TEST_TOKEN", "  tok en  ", 1);
  ::setenv("QLS_TEST_KEY", "k", 1);
  ::setenv("QLS_TEST_EMPTY", "", 1);
  const Config c = load(with_quvela(
      "api_server: 'https://api-1', system_token: ' QLS_TEST_TOKEN ', secret_key: QLS_TEST_KEY",
      "secret_source: env"));
  EXPECT_EQ(c.global_config.secret_source, SecretSource::ENV);
  EXPECT_EQ(c.quvela->system_token, "  tok en  ");
  EXPECT_EQ(c.quvela->secret_key, "k");
  EXPECT_EQ(
      message_of(with_quvela(
          "api_server: 'https://api-1', system_token: QLS_TEST_TOKEN, secret_key: QLS_TEST_EMPTY",
          "secret_source: env")),
      "Environment variable `QLS_TEST_EMPTY` does not exist for `secret_key`.");
  // A name with a NUL must not reach the variable named by its first part.
  const std::string message = message_of(with_quvela(
      "api_server: 'https://api-1', system_token: \"QLS_TEST_TOKEN\\0X\", secret_key: k",
      "secret_source: env"));
  EXPECT_EQ(message.rfind("Environment variable `QLS_TEST_TOKEN", 0), 0u) << message;
}

}  // namespace
}  // namespace qls::config::testing
