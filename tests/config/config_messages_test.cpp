// Every refusal message of the configuration, each from a small document.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config_test_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/naive_datetime.hpp"

namespace qls::config::testing {
namespace {

// Pairs a whole document with the exact text message_of must give for it. Outcomes other than a
// refusal fit the same table: "<loaded>" marks a document that was accepted, and the "<other:
// ...>" form appears for proxy values that fail with something else than the usual proxy message.
struct MessageCase {
  std::string yaml;
  // Compared as a whole string, so punctuation, quoting and spacing are part of what is checked. A
  // changed wording in a parser needs the same change here.
  std::string message;
};

// Loads each document by itself and compares the outcome. A document with two faults is expected
// to give one message, which is how the tables also fix the order of the checks.
void expect_messages(const std::vector<MessageCase>& cases) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every differing case. The
  // document is printed because all failures come from this same line.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.yaml), c.message) << "document:\n" << c.yaml;
}

// Roots that are empty or false in value, such as {}, 0, false and '', count as an empty file, and
// this is decided before the kind of the root: [] is called empty, while [1] passes that test and
// is refused for not being a mapping. A file of comments alone is empty too.
TEST(ConfigMessages, DocumentAndSectionKinds) {
  expect_messages({
      {"", "Configuration file is empty."},
      {"# only comments\n", "Configuration file is empty."},
      {"[]", "Configuration file is empty."},
      {"{}", "Configuration file is empty."},
      {"0", "Configuration file is empty."},
      {"0.0", "Configuration file is empty."},
      {"false", "Configuration file is empty."},
      {"''", "Configuration file is empty."},
      {"[1]", "Configuration root must be an object/dictionary."},
      {"text", "Configuration root must be an object/dictionary."},
      {"2024-01-05", "Configuration root must be an object/dictionary."},
      {"log:\n" + with_job_keys(""), "Field \"log\" has to be of type object/dictionary!"},
      {"global: 1\n" + with_job_keys(""), "Field \"global\" has to be of type object/dictionary!"},
      {"quvela: [1]\nsync_jobs: []\n", "Field \"quvela\" has to be of type object/dictionary!"},
      {QUVELA_SECTION + "sync_jobs: {}\n", "Field \"sync_jobs\" has to be of type array/sequence!"},
      {"sync_jobs: {}\nlog: 1\n", "Field \"sync_jobs\" has to be of type array/sequence!"},
      {"log: 1\nsync_jobs: {}\n", "Field \"log\" has to be of type object/dictionary!"},
      {"log: {debug: 1}\nquvela: {}\n", "Field 'log.debug' must be a boolean value."},
      {"other: [1]\n1: x\n? 2024-01-05\n: y\n" + with_job_keys(""), "<loaded>"},
      {"a: 1\n---\nb: 2\n",
       "Cannot decode config.yaml file. Make sure it is in proper YAML format. Error: expected a "
       "single document in the stream, but found another document at line 2, column 1"},
      {"a: [1\n",
       "Cannot decode config.yaml file. Make sure it is in proper YAML format. Error: while "
       "parsing a flow sequence at line 1, column 4: did not find expected ',' or ']' at line 2, "
       "column 1"},
      {"a: !secret x\n",
       "Cannot decode config.yaml file. Make sure it is in proper YAML format. Error: could not "
       "determine a constructor for the tag '!secret' at line 1, column 4"},
  });
}

// Jobs are named by index until their id is known, then by id. Ids are compared after trimming, so
// 'job' and ' job ' collide, and the second is refused as sync_jobs[1] before its missing
// endpoints are noticed. Endpoint types are not trimmed: ' audit' is invalid and its space shows
// in the message. Two endpoints of one type collide even when their filters differ. Refused values
// print as None, True or ['audit', 1.5, True, None], whatever their spelling in the YAML.
TEST(ConfigMessages, SyncJobsSection) {
  // Target rows with two faults fix the order: a missing port comes before a bad protocol, a bad
  // protocol before port: abc, and port: 0 before a bad framing. Under RELP any framing is
  // disallowed, so LF gets that message and not the one for an invalid value. An empty or zero
  // protocol counts as missing, but an empty format or framing is invalid. Bounds are tried just
  // outside, such as 59 for interval and 14 and 1001 for per_page. An unquoted from_datetime is
  // refused because YAML reads it as a timestamp, not a string.
  expect_messages({
      {QUVELA_SECTION, "Section 'sync_jobs' is missing or empty in the configuration file!"},
      {with_jobs("[]"), "Section 'sync_jobs' is missing or empty in the configuration file!"},
      {with_jobs("[1]"),
       "Invalid entry in 'sync_jobs' at index 0. Each item must be a configuration object."},
      {with_jobs("[{quvela_endpoints: []}]"), "Field 'id' is missing in sync_jobs[0]."},
      {with_jobs("[{id: }]"), "Field 'id' is missing in sync_jobs[0]."},
      {with_jobs("[{id: 123}]"), "Field 'id' in sync_jobs[0] must be a non-empty string."},
      {with_jobs("[{id: '  '}]"), "Field 'id' in sync_jobs[0] must be a non-empty string."},
      {with_jobs("[{id: job, quvela_endpoints: [{type: audit}], target: " + GOOD_TARGET +
                 "}, {id: ' job '}]"),
       "Duplicate sync job id 'job' found in sync_jobs[1]. Job ids must be unique."},
      {with_jobs("[{id: a}]"), "Field 'quvela_endpoints' is missing or empty for job 'a'."},
      {with_endpoints("[]"), "Field 'quvela_endpoints' is missing or empty for job 'a'."},
      {with_endpoints("{type: audit}"),
       "Field 'quvela_endpoints' is missing or empty for job 'a'."},
      {with_endpoints("[{type: audit}, audit]"),
       "Invalid endpoint definition for job 'a' at index 1."},
      {with_endpoints("[{filter: x}]"),
       "Invalid endpoint type for job 'a' at index 0: None. Expected one of: activity, audit, "
       "authentication, phone."},
      {with_endpoints("[{type: Audit}]"),
       "Invalid endpoint type for job 'a' at index 0: Audit. Expected one of: activity, audit, "
       "authentication, phone."},
      {with_endpoints("[{type: ' audit'}]"),
       "Invalid endpoint type for job 'a' at index 0:  audit. Expected one of: activity, audit, "
       "authentication, phone."},
      {with_endpoints("[{type: [audit, 1.5, yes, ~]}]"),
       "Invalid endpoint type for job 'a' at index 0: ['audit', 1.5, True, None]. Expected one "
       "of: activity, audit, authentication, phone."},
      {with_endpoints("[{type: audit, filter: 5}]"),
       "Field 'filter' in endpoint 'audit' of sync job 'a' must be a string."},
      {with_endpoints("[{type: audit, filter: yes}]"),
       "Field 'filter' in endpoint 'audit' of sync job 'a' must be a string."},
      {with_endpoints("[{type: audit, filter: 2024-01-05}]"),
       "Field 'filter' in endpoint 'audit' of sync job 'a' must be a string."},
      {with_endpoints("[{type: audit, filter: '   '}]"),
       "Field 'filter' in endpoint 'audit' of sync job 'a' must not be empty."},
      {with_endpoints("[{type: audit}, {type: audit, filter: other}]"),
       "Duplicate endpoint type 'audit' found for sync job 'a'. Endpoint types must be unique per "
       "sync job."},
      {with_jobs("[{id: a, quvela_endpoints: [{type: audit}]}]"),
       "Field 'target' is missing or invalid for job 'a'."},
      {with_jobs("[{id: a, quvela_endpoints: [{type: audit}], target: [h]}]"),
       "Field 'target' is missing or invalid for job 'a'."},
      {with_target("port: 514, protocol: TCP"),
       "Field 'target.hostname' in sync job 'a' must be a non-empty string."},
      {with_target("hostname: 123, port: 514, protocol: TCP"),
       "Field 'target.hostname' in sync job 'a' must be a non-empty string."},
      {with_target("hostname: ' ', port: 514, protocol: TCP"),
       "Field 'target.hostname' in sync job 'a' must be a non-empty string."},
      {with_target("hostname: 'tcp://host-a', port: 514, protocol: TCP"),
       "Field 'target.hostname for job 'a'' must be a hostname or IP address, not a URL."},
      {with_target("hostname: my_host, port: 514, protocol: TCP"),
       "Field 'target.hostname for job 'a'' must be a valid hostname or IP address."},
      {with_target("hostname: 'host-a:514', port: 514, protocol: TCP"),
       "Field 'target.hostname for job 'a'' must not contain a port."},
      {with_target("hostname: h, protocol: TCP"), "Field 'target.port' is missing for job 'a'."},
      {with_target("hostname: h, protocol: udp"), "Field 'target.port' is missing for job 'a'."},
      {with_target("hostname: h, port: 514"), "Field 'target.protocol' is missing for job 'a'."},
      {with_target("hostname: h, port: 514, protocol: ''"),
       "Field 'target.protocol' is missing for job 'a'."},
      {with_target("hostname: h, port: 514, protocol: 0"),
       "Field 'target.protocol' is missing for job 'a'."},
      {with_target("hostname: h, port: 514, protocol: []"),
       "Field 'target.protocol' is missing for job 'a'."},
      {with_target("hostname: h, port: 514, protocol: tcp"),
       "Invalid target protocol for job 'a': tcp."},
      {with_target("hostname: h, port: 514, protocol: Tcp"),
       "Invalid target protocol for job 'a': Tcp."},
      {with_target("hostname: h, port: 514, protocol: true"),
       "Invalid target protocol for job 'a': True."},
      {with_target("hostname: h, port: abc, protocol: udp"),
       "Invalid target protocol for job 'a': udp."},
      {with_target("hostname: h, port: 514, protocol: TCP, format: ''"),
       "Invalid target format for job 'a': ."},
      {with_target("hostname: h, port: 514, protocol: TCP, format: JSON"),
       "Invalid target format for job 'a': JSON."},
      {with_target("hostname: h, port: 514, protocol: TCP, format: 7"),
       "Invalid target format for job 'a': 7."},
      {with_target("hostname: h, port: 514, protocol: TCP, envelope: syslog"),
       "Invalid target envelope for job 'a': syslog."},
      {with_target("hostname: h, port: 514, protocol: TCP, envelope: {a: 1}"),
       "Invalid target envelope for job 'a': {'a': 1}."},
      {with_target("hostname: h, port: abc, protocol: TCP"),
       "Field 'target.port for job 'a'' must be an integer value."},
      {with_target("hostname: h, port: 514, protocol: TCP, framing: LF"),
       "Invalid target framing for job 'a': LF."},
      {with_target("hostname: h, port: 514, protocol: TCP, framing: Octet_Counting"),
       "Invalid target framing for job 'a': Octet_Counting."},
      {with_target("hostname: h, port: 514, protocol: TCP, framing: ''"),
       "Invalid target framing for job 'a': ."},
      {with_target("hostname: h, port: 514, protocol: relp"),
       "Invalid target protocol for job 'a': relp."},
      {with_target("hostname: h, port: 514, protocol: RELP, framing: line_feed"),
       "Field 'target.framing' is not allowed with protocol RELP for job 'a'."},
      {with_target("hostname: h, port: 514, protocol: RELP, framing: LF"),
       "Field 'target.framing' is not allowed with protocol RELP for job 'a'."},
      {with_target("hostname: h, port: 514, protocol: RELP, tls: {ca_file: x}"),
       "Field 'target.tls' in sync job 'a' is only allowed with protocol TLS."},
      {with_target("hostname: h, port: 0, protocol: RELP, framing: line_feed"),
       "Field 'target.port for job 'a'' must be greater than or equal to 1."},
      {with_target("hostname: h, port: 0, protocol: TCP, framing: LF"),
       "Field 'target.port for job 'a'' must be greater than or equal to 1."},
      {with_target("hostname: h, port: 0, protocol: TCP"),
       "Field 'target.port for job 'a'' must be greater than or equal to 1."},
      {with_target("hostname: h, port: 65536, protocol: TCP"),
       "Field 'target.port for job 'a'' must be less than or equal to 65535."},
      {with_target("hostname: h, port: 70000, protocol: TCP"),
       "Field 'target.port for job 'a'' must be less than or equal to 65535."},
      {with_job_keys(", interval: 59"),
       "Field 'interval' in sync job 'a' must be greater than or equal to 60."},
      {with_job_keys(", interval: 1.5"),
       "Field 'interval' in sync job 'a' must be an integer value."},
      {with_job_keys(", per_page: 14"),
       "Field 'per_page' in sync job 'a' must be greater than or equal to 15."},
      {with_job_keys(", per_page: 1001"),
       "Field 'per_page' in sync job 'a' must be less than or equal to 1000."},
      {with_job_keys(", per_page: 100.0"),
       "Field 'per_page' in sync job 'a' must be an integer value."},
      {with_job_keys(", per_page: true"),
       "Field 'per_page' in sync job 'a' must be an integer value."},
      {with_job_keys(", per_page: '1.5'"),
       "Field 'per_page' in sync job 'a' must be an integer value."},
      {with_job_keys(", per_page: '0x10'"),
       "Field 'per_page' in sync job 'a' must be an integer value."},
      {with_job_keys(", per_page: ''"),
       "Field 'per_page' in sync job 'a' must be an integer value."},
      {with_job_keys(", per_page: [100]"),
       "Field 'per_page' in sync job 'a' must be an integer value."},
      {with_job_keys(", from_datetime: 2024-01-05 07:05:00"),
       "Field 'from_datetime' in sync job 'a' must be a string in the format \"%Y-%m-%d "
       "%H:%M:%S\"."},
      {with_job_keys(", from_datetime: '2024-02-30 00:00:00'"),
       "Field 'from_datetime' in sync job 'a' must be a string in the format \"%Y-%m-%d "
       "%H:%M:%S\"."},
      {with_job_keys(", from_datetime: '2024-01-01 00:00:60'"),
       "Field 'from_datetime' in sync job 'a' must be a string in the format \"%Y-%m-%d "
       "%H:%M:%S\"."},
      {with_job_keys(", from_datetime: '2024-01-01T00:00:00'"),
       "Field 'from_datetime' in sync job 'a' must be a string in the format \"%Y-%m-%d "
       "%H:%M:%S\"."},
      {with_job_keys(", from_datetime: ' 2024-01-01 00:00:00'"),
       "Field 'from_datetime' in sync job 'a' must be a string in the format \"%Y-%m-%d "
       "%H:%M:%S\"."},
      {with_job_keys(", from_datetime: '24-01-01 00:00:00'"),
       "Field 'from_datetime' in sync job 'a' must be a string in the format \"%Y-%m-%d "
       "%H:%M:%S\"."},
      {with_job_keys(", from_datetime: '2024-01-01 00:00'"),
       "Field 'from_datetime' in sync job 'a' must be a string in the format \"%Y-%m-%d "
       "%H:%M:%S\"."},
      {with_job_keys(", checkpoint_enabled: 'yes'"),
       "Field 'checkpoint_enabled' in sync job 'a' must be a boolean."},
      {with_job_keys(", checkpoint_enabled: 1"),
       "Field 'checkpoint_enabled' in sync job 'a' must be a boolean."},
  });
}

TEST(ConfigMessages, SeveralTargets) {
  const auto with_targets = [](const std::string& body) {
    return with_jobs("[{id: a, quvela_endpoints: [{type: audit}], " + body + "}]");
  };
  expect_messages({
      {with_targets("targets: [" + GOOD_TARGET +
                    ", {hostname: host-b, port: 6514, protocol: TLS}]"),
       "<loaded>"},
      {with_targets("target: " + GOOD_TARGET + ", targets: [" + GOOD_TARGET + "]"),
       "Fields 'target' and 'targets' of sync job 'a' exclude each other."},
      {with_targets("targets: []"),
       "Field 'targets' of sync job 'a' must be a non-empty list of targets."},
      {with_targets("targets: " + GOOD_TARGET),
       "Field 'targets' of sync job 'a' must be a non-empty list of targets."},
      {with_targets("targets: [" + GOOD_TARGET + ", {hostname: host-b, protocol: TCP}]"),
       "Field 'targets[1]' of sync job 'a': Field 'target.port' is missing for job 'a'."},
      {with_targets("targets: [" + GOOD_TARGET + ", x]"),
       "Field 'targets[1]' of sync job 'a': Field 'target' is missing or invalid for job 'a'."},
      {with_targets("targets: [" + GOOD_TARGET + ", {hostname: host-a, port: 514, protocol: TLS}]"),
       "Sync job 'a' names the target host-a:514 twice in 'targets'."},
  });
}

// A start date is held against the local clock, so the first value has to be computed at run time.
// The second lies far enough ahead to be written out.
TEST(ConfigMessages, FutureStartDate) {
  // A minute of margin keeps the value in the future even if some time passes before the loader
  // reads the clock. Going through sys_seconds lets chrono do the addition, with carries into the
  // next hour or day; the local time is not converted to UTC by this.
  const auto later = utils::NaiveDateTime(utils::NaiveDateTime::local_now().as_sys_seconds() +
                                          std::chrono::minutes(1));
  // The same to_string text goes into the document and the expected message, so the format it
  // writes must be one the parser accepts.
  EXPECT_EQ(message_of(with_job_keys(", from_datetime: '" + later.to_string() + "'")),
            "Field 'from_datetime' in sync job 'a' cannot be set to a future date (got: " +
                later.to_string() + ").");
  // Month, day and hour may be written without a leading zero. The message shows the parsed date,
  // not the input: 9999-1-2 3:04:05 comes back as 9999-01-02 03:04:05.
  EXPECT_EQ(message_of(with_job_keys(", from_datetime: '9999-1-2 3:04:05'")),
            "Field 'from_datetime' in sync job 'a' cannot be set to a future date (got: "
            "9999-01-02 03:04:05).");
}

TEST(ConfigMessages, LogAndGlobalSections) {
  expect_messages({
      {with_log("debug: 'true'"), "Field 'log.debug' must be a boolean value."},
      {with_log("syslog_enabled: 0"), "Field 'log.syslog_enabled' must be a boolean value."},
      {with_log("log_files_count: '7'"),
       "Field 'log.log_files_count' must be a positive integer value."},
      {with_log("log_files_count: 0"),
       "Field 'log.log_files_count' must be a positive integer value."},
      {with_log("log_files_count: -3"),
       "Field 'log.log_files_count' must be a positive integer value."},
      {with_log("log_files_count: true"),
       "Field 'log.log_files_count' must be a positive integer value."},
      {with_log("log_files_count: 7.0"),
       "Field 'log.log_files_count' must be a positive integer value."},
      {with_log("format: JSON"), "Field 'log.format' must be 'text' or 'json', not 'JSON'."},
      {with_log("format: 1"), "Field 'log.format' must be 'text' or 'json', not '1'."},
      {with_log("format: [json]"), "Field 'log.format' must be 'text' or 'json', not '['json']'."},
      {with_log("format: json"), "<loaded>"},
      {with_log("format: "), "<loaded>"},
      {with_global("secret_source: ENV"), "Unknown secret source: 'ENV'."},
      {with_global("secret_source: "), "Unknown secret source: 'None'."},
      {with_global("secret_source: yes"), "Unknown secret source: 'True'."},
      {with_global("secret_source: 0x10"), "Unknown secret source: '16'."},
      {with_global("secret_source: ' env'"), "Unknown secret source: ' env'."},
      {with_global("proxy_url: 8080"), "Field 'global.proxy_url' must be a string."},
      {with_global("proxy_url: '   '"), "Field 'global.proxy_url' must not be empty."},
      {with_global("page_memory_budget_mib: 0"),
       "Field 'global.page_memory_budget_mib' must be greater than or equal to 1."},
      {with_global("page_memory_budget_mib: 1048577"),
       "Field 'global.page_memory_budget_mib' must be less than or equal to 1048576."},
      {with_global("page_memory_budget_mib: 1.5"),
       "Field 'global.page_memory_budget_mib' must be an integer value."},
      {with_global("page_memory_budget_mib: '16'"), "<loaded>"},
      {with_global("page_memory_budget_mib: "), "<loaded>"},
  });
}

// For the three required fields an absent key, a null and a string of blanks all count as missing,
// while a number or boolean gets the message about a non-empty string. The first row has a bad job
// entry too, yet the absent quvela section is reported, so that section is checked before the
// entries of sync_jobs.
TEST(ConfigMessages, QuvelaSection) {
  // Starts with a comma to continue the flow mapping after api_server. With "api_server: " in
  // front, the comma follows the colon and the value is null.
  const std::string tok = ", system_token: tok, secret_key: key";
  // In the last row secret_source: env makes the token's value the name of an environment
  // variable. The row holds as long as QLS_TEST_UNSET_VARIABLE is not set where the tests run. The
  // message names both the variable and the field that asked for it.
  expect_messages({
      {"sync_jobs: [1]\n", "Section 'quvela' is missing or invalid in the configuration file!"},
      {with_quvela("system_token: tok, secret_key: key"),
       "Field 'api_server' is missing in the quvela section!"},
      {with_quvela("api_server: " + tok), "Field 'api_server' is missing in the quvela section!"},
      {with_quvela("api_server: '  '" + tok),
       "Field 'api_server' is missing in the quvela section!"},
      {with_quvela("api_server: 443" + tok),
       "Field 'api_server' in the quvela section must be a non-empty string."},
      {with_quvela("api_server: 'https://api-1', secret_key: key"),
       "Field 'system_token' is missing in the quvela section!"},
      {with_quvela("api_server: 'https://api-1', system_token: ' ', secret_key: key"),
       "Field 'system_token' is missing in the quvela section!"},
      {with_quvela("api_server: 'https://api-1', system_token: 12345, secret_key: key"),
       "Field 'system_token' in the quvela section must be a non-empty string."},
      {with_quvela("api_server: 'https://api-1', system_token: tok, secret_key: true"),
       "Field 'secret_key' in the quvela section must be a non-empty string."},
      {with_quvela("api_server: 'https://api-1', system_token: tok"),
       "Field 'secret_key' is missing in the quvela section!"},
      {with_quvela(
           "api_server: 'https://api-1', system_token: QLS_TEST_UNSET_VARIABLE, secret_key: k",
           "secret_source: env"),
       "Environment variable `QLS_TEST_UNSET_VARIABLE` does not exist for `system_token`."},
  });
}

// ca_file names a readable file holding a PEM certificate; absent or null
// leaves the system's store in force.
TEST(ConfigMessages, CaFile) {
  const test_support::TempDir dir("qls-ca-file");
  const std::string pem = (dir.path() / "ca.pem").string();
  const std::string der = (dir.path() / "ca.der").string();
  const std::string empty = (dir.path() / "empty.pem").string();
  test_support::write_file(pem,
                           "junk\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  test_support::write_file(der, std::string("\x30\x82\x01\x0a", 4));
  test_support::write_file(empty, "");
  const std::string base = "api_server: 'https://api-1', system_token: tok, secret_key: key, ";
  const std::string must_be_pem =
      "Field 'ca_file' in the quvela section must name a file of PEM certificates: ";
  const std::string must_be_readable =
      "Field 'ca_file' in the quvela section must name a readable file: ";
  expect_messages({
      {with_quvela(base + "ca_file: '" + pem + "'"), "<loaded>"},
      {with_quvela(base + "ca_file: "), "<loaded>"},
      {with_quvela(base + "ca_file: ' '"),
       "Field 'ca_file' in the quvela section must be a non-empty string."},
      {with_quvela(base + "ca_file: [a]"),
       "Field 'ca_file' in the quvela section must be a non-empty string."},
      {with_quvela(base + "ca_file: '" + der + "'"), must_be_pem + der},
      {with_quvela(base + "ca_file: '" + empty + "'"), must_be_pem + empty},
      {with_quvela(base + "ca_file: '" + dir.path().string() + "'"),
       must_be_readable + dir.path().string()},
      {with_quvela(base + "ca_file: '" + pem + ".missing'"), must_be_readable + pem + ".missing"},
  });
  EXPECT_EQ(load(with_quvela(base + "ca_file: ' " + pem + " '")).quvela->ca_file, pem);
  EXPECT_EQ(load(with_quvela(base.substr(0, base.size() - 2))).quvela->ca_file, std::nullopt);
}

// Proxy values: accepted ones load, refused ones give the proxy message with
// the user information masked.
TEST(ConfigMessages, ProxyValues) {
  const auto msg = [&](const std::string& shown) {
    return "Invalid global.proxy_url proxy configuration: '" + shown +
           "'. Expected host:port or http(s) URL with explicit port.";
  };
  // An explicit port from 1 to 65535 is required, so proxy-1, proxy-1:0 and proxy-1:65536 are all
  // refused. The scheme may be left out or be http or https in either case, and a lone slash at
  // the end is allowed, but a path or query is not. A user without a password loads; a password
  // without a user does not. The two rows with faulty brackets fail with a different error, not
  // the proxy message.
  expect_messages({
      {with_global("proxy_url: 'proxy-1:3128'"), "<loaded>"},
      {with_global("proxy_url: 'http://proxy-1:3128'"), "<loaded>"},
      {with_global("proxy_url: 'https://proxy-1:443/'"), "<loaded>"},
      {with_global("proxy_url: 'HTTP://Proxy-1:3128'"), "<loaded>"},
      {with_global("proxy_url: 'user:pw@proxy-1:3128'"), "<loaded>"},
      {with_global("proxy_url: 'http://user:pw@proxy-1:3128'"), "<loaded>"},
      {with_global("proxy_url: 'http://user@[::1]:3128'"), "<loaded>"},
      {with_global("proxy_url: '10.0.0.1:3128'"), "<loaded>"},
      {with_global("proxy_url: proxy-1"), msg("proxy-1")},
      {with_global("proxy_url: 'proxy-1:0'"), msg("proxy-1:0")},
      {with_global("proxy_url: 'proxy-1:65536'"), msg("proxy-1:65536")},
      {with_global("proxy_url: 'proxy-1:'"), msg("proxy-1:")},
      {with_global("proxy_url: 'proxy-1:31a'"), msg("proxy-1:31a")},
      {with_global("proxy_url: 'http://proxy-1:3128/path'"), msg("http://proxy-1:3128/path")},
      {with_global("proxy_url: 'http://proxy-1:3128?x=1'"), msg("http://proxy-1:3128?x=1")},
      {with_global("proxy_url: 'socks5://proxy-1:1080'"), msg("socks5://proxy-1:1080")},
      {with_global("proxy_url: 'http://proxy_1:3128'"), msg("http://proxy_1:3128")},
      {with_global("proxy_url: 'http://:pw@proxy-1:3128'"), msg("http://***@proxy-1:3128")},
      {with_global("proxy_url: 'HTTP://u:pw@proxy-1:3128/x;p?q=1#f'"),
       msg("http://***@proxy-1:3128/x;p?q=1#f")},
      {with_global("proxy_url: 'u:pw@proxy-1'"), msg("***@proxy-1")},
      {with_global("proxy_url: 'http:/u:pw@proxy-1:1'"), msg("***@proxy-1:1")},
      {with_global("proxy_url: 'http://[::1:3128'"), "<other: Invalid IPv6 URL>"},
      {with_global("proxy_url: 'http://[proxy-1]:3128'"),
       "<other: Bracketed host does not appear to be an IPv6 address>"},
  });
}

// A URL without "//" can be misread: api-1 has an empty scheme, and in api-1:443 the part before
// the colon is taken as the scheme. Rows with several faults show the order after that: a bad host
// or port is reported before the user information, which is masked in those messages. HTTPS in
// capitals is accepted and shown in lowercase.
TEST(ConfigMessages, ApiServerValues) {
  const std::string tok = ", system_token: tok, secret_key: key";
  // Ports are looser here than for the proxy: 0 and an empty port after the colon both load, while
  // 99999 and 44x are refused. User information is refused even when just the name or just the
  // password is given. A path, query or fragment is refused too, so the /v1 of an API path cannot
  // be part of this value. An IPv6 address loads in brackets, with or without the port left to a
  // default being a matter for other rows.
  expect_messages({
      {with_quvela("api_server: 'http://api-1'" + tok),
       "Invalid quvela.api_server scheme: 'http'. Expected: https."},
      {with_quvela("api_server: api-1" + tok),
       "Invalid quvela.api_server scheme: ''. Expected: https."},
      {with_quvela("api_server: 'api-1:443'" + tok),
       "Invalid quvela.api_server scheme: 'api-1'. Expected: https."},
      {with_quvela("api_server: 'HTTPS://u:pw@api_1'" + tok),
       "Given host: https://***@api_1 used in the quvela section is invalid!"},
      {with_quvela("api_server: 'https://'" + tok),
       "Given host: https:// used in the quvela section is invalid!"},
      {with_quvela("api_server: 'https://u:pw@api-1:99999'" + tok),
       "Invalid port in quvela.api_server: https://***@api-1:99999"},
      {with_quvela("api_server: 'https://api-1:44x'" + tok),
       "Invalid port in quvela.api_server: https://api-1:44x"},
      {with_quvela("api_server: 'https://user@api-1'" + tok),
       "Field 'api_server' must not contain username or password."},
      {with_quvela("api_server: 'https://:pw@api-1'" + tok),
       "Field 'api_server' must not contain username or password."},
      {with_quvela("api_server: 'https://api-1/v1'" + tok),
       "Field 'api_server' must contain only scheme, host and optional port."},
      {with_quvela("api_server: 'https://api-1/?x=1'" + tok),
       "Field 'api_server' must contain only scheme, host and optional port."},
      {with_quvela("api_server: 'https://api-1#top'" + tok),
       "Field 'api_server' must contain only scheme, host and optional port."},
      {with_quvela("api_server: 'https://api-1'" + tok), "<loaded>"},
      {with_quvela("api_server: 'https://api-1:0'" + tok), "<loaded>"},
      {with_quvela("api_server: 'https://api-1:'" + tok), "<loaded>"},
      {with_quvela("api_server: 'https://[::1]:8443'" + tok), "<loaded>"},
  });
}

}  // namespace
}  // namespace qls::config::testing
