// Keys the configuration does not define, found at every depth.
#include "config/config_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "utils/yaml_reader.hpp"

namespace qls::config::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parsed tree is a temporary that lives until the end of the return statement, so the returned
// paths have to own their text.
std::vector<std::string> unknown_keys(const std::string& yaml) {
  return find_unknown_config_keys(*utils::yaml::parse_yaml(yaml));
}

TEST(UnknownConfigKeys, NamedByTheirPathAtEveryDepth) {
  struct Case {
    std::string yaml;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {with_job_keys(""), {}},
      {"log: {debug: true, debgu: 1, log_files_count: 2, syslog_enabled: false}\n" +
           with_job_keys(""),
       {"log.debgu"}},
      {"global: {secret_source: env, proxy: x, proxy_url: 'h:1', page_memory_budget_mib: 8}\n" +
           with_job_keys(""),
       {"global.proxy"}},
      {with_quvela("api_server: 'https://a', system_token: t, secret_key: k, secret: s"),
       {"quvela.secret"}},
      {"quvla: {}\n" + with_job_keys(""), {"quvla"}},
      {with_job_keys(", per_pgae: 100, interval: 60, per_page: 15, from_datetime: x, "
                     "checkpoint_enabled: true"),
       {"sync_jobs[0].per_pgae"}},
      {with_target("hostname: h, port: 1, protocol: TCP, format: cef, envelope: bare, framing: "
                   "octet_counting, hostnme: h"),
       {"sync_jobs[0].target.hostnme"}},
      {with_target("hostname: h, port: 1, protocol: TLS, tls: {ca_file: a, cert_file: b, "
                   "key_file: c, server_name: d, verify: false}"),
       {"sync_jobs[0].target.tls.verify"}},
      {with_endpoints("[{type: audit}, {type: phone, filter: a, fliter: b}]"),
       {"sync_jobs[0].quvela_endpoints[1].fliter"}},
      {with_jobs("[{id: a, quvela_endpoints: [{type: audit}], targets: [{hostname: h, port: 1, "
                 "protocol: TCP}, {hostname: h, port: 2, protocol: TLS, tls: {verify: no}, "
                 "hostnme: x}]}]"),
       {"sync_jobs[0].targets[1].tls.verify", "sync_jobs[0].targets[1].hostnme"}},
      // Document order, several depths, two jobs.
      {"extra: 1\n" + QUVELA_SECTION +
           "sync_jobs:\n"
           "  - {id: a, x: 1, quvela_endpoints: [{type: audit, y: 2}], target: {z: 3}}\n"
           "  - {id: b, quvela_endpoints: [{type: audit}], target: {hostname: h}, w: 4}\n",
       {"extra", "sync_jobs[0].x", "sync_jobs[0].quvela_endpoints[0].y", "sync_jobs[0].target.z",
        "sync_jobs[1].w"}},
      // Keys that are not text are named by their value.
      {with_job_keys(", 1: one, true: yes"), {"sync_jobs[0].1", "sync_jobs[0].True"}},
      // Values of the wrong kind are the parsers' to refuse; nothing is looked into.
      {"log: [debug]\nsync_jobs: {a: 1}\nglobal: x\n", {}},
      {"sync_jobs: [1, {id: a, typo: 1}]\n", {"sync_jobs[1].typo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unknown_keys(c.yaml), c.expected) << c.yaml;
  EXPECT_THAT(unknown_keys("[1, 2]"), IsEmpty());
}

TEST(UnknownConfigKeys, ReportedByTheLoaderBeforeTheSectionsAreChecked) {
  std::vector<std::string> heard;
  // Copies the path into a string, since a view need not stay valid after the callback returns.
  const auto record = [&heard](std::string_view path) { heard.emplace_back(path); };
  const Config config =
      load_config_from_yaml_text(with_job_keys(", per_pgae: 20"), "config.yaml", record);
  // per_pgae: 20 is not taken for per_page, which keeps its default.
  EXPECT_EQ(config.sync_jobs[0].per_page, DEFAULT_SYNC_JOB_PER_PAGE);  // still only a warning
  EXPECT_THAT(heard, ElementsAre("sync_jobs[0].per_pgae"));

  // The typo that makes the file invalid is named before the refusal.
  heard.clear();
  // Without its final s the endpoint key is unknown and the required one is absent, so the load
  // throws. The path recorded below shows that the callback ran before that.
  EXPECT_THROW(
      load_config_from_yaml_text(
          with_jobs("[{id: a, quvela_endpoint: [{type: audit}], target: " + GOOD_TARGET + "}]"),
          "config.yaml", record),
      exceptions::ConfigException);
  EXPECT_THAT(heard, ElementsAre("sync_jobs[0].quvela_endpoint"));
}

TEST(ConfigPlaceholders, ValuesInAngleBracketsAreNamedByTheirPath) {
  struct Case {
    std::string yaml;
    std::vector<std::string> expected;  // path=value
  };
  const std::vector<Case> cases = {
      {with_job_keys(""), {}},
      {with_quvela("api_server: 'https://<Admin API host name>', system_token: t, secret_key: k"),
       {"quvela.api_server=https://<Admin API host name>"}},
      {with_target("hostname: '<SIEM receiver host name>', port: 1, protocol: TCP"),
       {"sync_jobs[0].target.hostname=<SIEM receiver host name>"}},
      {with_endpoints("[{type: audit, filter: '<x>'}, {type: phone}]"),
       {"sync_jobs[0].quvela_endpoints[0].filter=<x>"}},
      // Not placeholders: no letter after '<', nothing inside, no closing.
      {with_endpoints("[{type: audit, filter: 'a <1> b <> <c <d'}]"), {}},
      // Only text values are looked at.
      {"log: {format: 1}\n" + with_job_keys(""), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& p : find_config_placeholders(*utils::yaml::parse_yaml(c.yaml)))
      found.push_back(p.key_path + "=" + p.value);
    EXPECT_EQ(found, c.expected) << c.yaml;
  }
}

}  // namespace
}  // namespace qls::config::testing
