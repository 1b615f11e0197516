// HTTP targets: the `target.http` keys with their defaults, the kinds' own
// keys, the token read through secret_source, and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "config/config_keys.hpp"
#include "config/config_test_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/yaml_reader.hpp"

namespace qls::config::testing {
namespace {

// An HTTP target of job "a": the target's other keys and the http mapping's body.
std::string http_target(const std::string& http, const std::string& more = "") {
  // `more` sits between the protocol and the http mapping, so a non-empty value must bring its own
  // leading comma, while `http` is the bare text inside the braces. For example http_target("kind:
  // ndjson", ", port: 1") passes "protocol: HTTP, port: 1, http: {kind: ndjson}" on to
  // with_target.
  return with_target("protocol: HTTP" + more + ", http: {" + http + "}");
}

// The result is tied to `config`, so the callers keep the loaded Config in a named variable
// instead of passing a temporary. The settings pointer is dereferenced without a check: the first
// job must have an HTTP target, and at(0) throws if there is no job.
const HttpTargetSettings& http_of(const Config& config) {
  return *config.sync_jobs.at(0).target.settings_of<HttpTargetSettings>();
}

// Three minimal targets, one for each kind, show which defaults differ by kind. A last target sets
// the Splunk keys away from their defaults, so a key that is parsed but not stored would show up.
TEST(HttpTargetConfig, DefaultsOfEachKindAndTheHostAndPortOfTheUrl) {
  const Config hec =
      load(http_target("kind: splunk_hec, url: 'https://Splunk.Example:8088/', token: abc"));
  const TargetConfig& target = hec.sync_jobs.at(0).target;
  EXPECT_EQ(target.protocol(), ServerProtocol::HTTP);
  EXPECT_EQ(target.hostname, "splunk.example");
  EXPECT_EQ(target.port, 8088);
  const HttpTargetSettings& h = http_of(hec);
  EXPECT_EQ(h.kind, HttpTargetKind::SPLUNK_HEC);
  EXPECT_EQ(h.url, "https://Splunk.Example:8088");
  EXPECT_EQ(h.token, "abc");
  // 1'048'576 is 1024 * 1024, one MiB, and applies because the YAML leaves max_request_bytes out.
  EXPECT_EQ(h.max_request_bytes, 1'048'576);
  EXPECT_EQ(h.request_timeout_seconds, 30);
  // Splunk has no default index, so the optional stays empty, unlike the Elasticsearch target
  // below, which falls back to a name built from the endpoint type.
  EXPECT_FALSE(h.index);
  EXPECT_EQ(h.source, "quvela-log-sync");
  // Loading keeps the placeholder as text, because one target can serve several endpoint types.
  // with_endpoint_type fills it in later, as the end of this test shows.
  EXPECT_EQ(h.sourcetype, "quvela:{endpoint_type}");
  EXPECT_FALSE(h.acknowledgement);
  EXPECT_EQ(h.ack_timeout_seconds, 60);

  const Config es = load(http_target("kind: elasticsearch, url: 'http://es.example/prefix//'"));
  // The URL names no port, so the scheme decides: 80 for http here, 443 for https in the IPv6 case
  // further down.
  EXPECT_EQ(es.sync_jobs.at(0).target.port, 80);
  // More than one trailing slash is removed, so '/prefix//' ends as "/prefix" and a path appended
  // to it cannot start with a doubled slash.
  EXPECT_EQ(http_of(es).url, "http://es.example/prefix");
  EXPECT_EQ(http_of(es).index, "quvela-{endpoint_type}");
  EXPECT_FALSE(http_of(es).token);

  // ndjson is the kind that accepts a query in the URL and an envelope other than bare.
  // EveryRefusal holds the same two settings as errors for the other kinds.
  const Config nd = load(http_target(
      "kind: ndjson, url: 'http://127.0.0.1:8123/?query=INSERT%20INTO%20t%20FORMAT%20JSONEachRow', "
      "max_request_bytes: 4096, request_timeout_seconds: 5",
      ", envelope: rfc5424, format: cef"));
  // With a query present the URL stays as written: the slash before '?' is kept and the %20
  // escapes are not decoded, since either change would alter the request that the server sees.
  EXPECT_EQ(http_of(nd).url,
            "http://127.0.0.1:8123/?query=INSERT%20INTO%20t%20FORMAT%20JSONEachRow");
  EXPECT_EQ(nd.sync_jobs.at(0).target.envelope, TargetEnvelope::RFC5424);
  EXPECT_EQ(http_of(nd).max_request_bytes, 4096);
  EXPECT_EQ(http_of(nd).request_timeout_seconds, 5);
  // An IPv6 host must stand in brackets, or its colons would read as a port separator. The
  // temporary Config lives until the end of the full expression, long enough to read the port.
  EXPECT_EQ(load(http_target("kind: ndjson, url: 'https://[::1]/in'")).sync_jobs.at(0).target.port,
            443);

  const Config full = load(http_target(
      "kind: splunk_hec, url: 'https://h:8088', token: t, index: main, source: src, sourcetype: "
      "'qv:{endpoint_type}', acknowledgement: true, ack_timeout_seconds: 5"));
  EXPECT_EQ(http_of(full).index, "main");
  EXPECT_EQ(http_of(full).source, "src");
  EXPECT_TRUE(http_of(full).acknowledgement);
  EXPECT_EQ(http_of(full).ack_timeout_seconds, 5);
  // The expansion puts the lower-case name of the type in place of the placeholder:
  // 'qv:{endpoint_type}' with AUDIT becomes "qv:audit".
  EXPECT_EQ(with_endpoint_type(http_of(full).sourcetype, QuvelaEndpointTypeConfig::AUDIT),
            "qv:audit");
}

// setenv is called with 1 so that a value inherited from the shell is overwritten. The variables
// are not unset afterwards and stay visible to later tests in the same process.
TEST(HttpTargetConfig, TokenAndTlsKeys) {
  ::setenv("QLS_HEC_TOKEN", "S3cretHecToken", 1);
  ::setenv("tok", "api-token", 1);
  ::setenv("key", "api-key", 1);
  // With secret_source env the token key holds the name of an environment variable instead of the
  // token. The global mapping ends in a newline because the text that follows starts further
  // top-level keys.
  const Config env = load("global: {secret_source: env}\n" +
                          http_target("kind: splunk_hec, url: 'https://h', token: QLS_HEC_TOKEN"));
  EXPECT_EQ(http_of(env).token, "S3cretHecToken");
  // An unset variable stops the load instead of giving an empty token, even for ndjson, where the
  // token is optional. The message names both the variable and the key, and the test relies on
  // that variable being absent from the environment.
  EXPECT_EQ(message_of("global: {secret_source: env}\n" +
                       http_target("kind: ndjson, url: 'https://h', token: QLS_NO_SUCH_TOKEN")),
            "Environment variable `QLS_NO_SUCH_TOKEN` does not exist for `target.http.token`.");

  // The TLS files must exist, since the loader checks them on disk. Their contents are arbitrary
  // words, which shows that loading does not parse them as PEM.
  test_support::TempDir dir("qls-http-config");
  const std::string ca = (dir.path() / "ca.pem").string();
  const std::string cert = (dir.path() / "c.pem").string();
  const std::string key = (dir.path() / "c.key").string();
  test_support::write_file(ca, "ca");
  test_support::write_file(cert, "cert");
  // The mode is set explicitly after the write, because a new file takes its mode from the umask,
  // commonly 0644, which the key check refuses.
  test_support::write_file(key, "key");
  ::chmod(key.c_str(), 0600);
  // The paths are put in single quotes so that YAML takes them as plain strings whatever
  // characters the temporary directory's name holds.
  const Config tls = load(http_target("kind: elasticsearch, url: 'https://es', tls: {ca_file: '" +
                                      ca + "', cert_file: '" + cert + "', key_file: '" + key +
                                      "', server_name: es.internal}"));
  EXPECT_EQ(http_of(tls).tls.ca_file, ca);
  EXPECT_EQ(http_of(tls).tls.key_file, key);
  EXPECT_EQ(http_of(tls).tls.server_name, "es.internal");
  ::chmod(key.c_str(), 0644);
  // Nothing but the key's mode has changed since the successful load, apart from the two optional
  // keys left out, so the refusal must come from 0644. The message carries the full key path with
  // `http` in it, which tells it apart from the same check on a TLS target.
  EXPECT_EQ(message_of(http_target("kind: elasticsearch, url: 'https://es', tls: {cert_file: '" +
                                   cert + "', key_file: '" + key + "'}")),
            "Key file '" + key +
                "' of field 'target.http.tls.key_file' in sync job 'a' is open to other users "
                "(mode 0644); allow its owner only (chmod 600).");
}

// Each refusal is compared as a whole message, so a changed wording in the loader needs the same
// change here. message_of gives "<loaded>" when the configuration is accepted, which lets accepted
// neighbours stand in the same table.
TEST(HttpTargetConfig, EveryRefusal) {
  // These three are the smallest valid bodies of their kinds, so a case that adds one key to them
  // fails for that key alone. Text joined to the body lands inside `http`; text given as the
  // second argument of http_target lands beside it in `target`.
  const std::string hec = "kind: splunk_hec, url: 'https://h', token: t";
  const std::string es = "kind: elasticsearch, url: 'https://h'";
  const std::string nd = "kind: ndjson, url: 'https://h'";
  struct Case {
    // The complete YAML text, which also serves as the label of a failed case.
    std::string yaml;
    std::string message;
  };
  // Limits are tested one step outside the range: 1023 against a minimum of 1024, 67108865 against
  // 67108864 (64 * 1024 * 1024), 3601 against 3600. The index name is checked after its
  // placeholder is filled, so 'Logs-{endpoint_type}' is reported as 'Logs-activity', and its
  // capital letter is the error. An http mapping under protocol TCP loads, even though it lacks a
  // url.
  const std::vector<Case> cases = {
      {http_target(hec, ", hostname: h"),
       "Field 'target.hostname' is not allowed with protocol HTTP for job 'a': 'target.http.url' "
       "names the host and port."},
      {http_target(hec, ", port: 8088"),
       "Field 'target.port' is not allowed with protocol HTTP for job 'a': 'target.http.url' names "
       "the host and port."},
      {http_target(nd, ", framing: line_feed"),
       "Field 'target.framing' is not allowed with protocol HTTP for job 'a'."},
      {http_target(nd, ", tls: {}"),
       "Field 'target.tls' is not allowed with protocol HTTP for job 'a'."},
      {with_target("protocol: HTTP"), "Field 'target.http' is missing or invalid for job 'a'."},
      {with_target("protocol: HTTP, http: [1]"),
       "Field 'target.http' is missing or invalid for job 'a'."},
      {with_target("hostname: h, port: 1, protocol: TCP, http: {kind: ndjson}"), "<loaded>"},
      {http_target("url: 'https://h'"),
       "Invalid target.http.kind for job 'a': None. Expected one of: splunk_hec, elasticsearch, "
       "ndjson."},
      {http_target("kind: splunk, url: 'https://h'"),
       "Invalid target.http.kind for job 'a': splunk. Expected one of: splunk_hec, elasticsearch, "
       "ndjson."},
      {http_target("kind: ndjson"),
       "Field 'target.http.url' in sync job 'a' must be a non-empty string."},
      {http_target("kind: ndjson, url: ' '"),
       "Field 'target.http.url' in sync job 'a' must be a non-empty string."},
      {http_target("kind: ndjson, url: 'ftp://h'"),
       "Invalid target.http.url scheme for job 'a': 'ftp'. Expected: http or https."},
      {http_target("kind: ndjson, url: 'https://u:Pa55@h'"),
       "Field 'target.http.url' in sync job 'a' must not contain username or password."},
      {http_target("kind: ndjson, url: 'https://bad_host'"),
       "Field 'target.http.url' in sync job 'a' must name a valid host: https://bad_host."},
      {http_target("kind: ndjson, url: 'https://[::1'"),
       "Field 'target.http.url' in sync job 'a' is not a valid URL: (not a URL)."},
      {http_target("kind: ndjson, url: 'https://h:0'"),
       "Invalid port in target.http.url for job 'a': https://h:0."},
      {http_target("kind: ndjson, url: 'https://h:70000'"),
       "Invalid port in target.http.url for job 'a': https://h:70000."},
      {http_target("kind: ndjson, url: 'https://h/p#f'"),
       "Field 'target.http.url' in sync job 'a' must not contain parameters or a fragment."},
      {http_target("kind: splunk_hec, url: 'https://h/?x=1', token: t"),
       "Field 'target.http.url' in sync job 'a' may hold a query only with target.http.kind "
       "ndjson."},
      {http_target(hec, ", envelope: rfc5424"),
       "Field 'target.envelope' in sync job 'a' must be bare with target.http.kind splunk_hec "
       "(got: rfc5424)."},
      {http_target(es, ", envelope: partial_syslog"),
       "Field 'target.envelope' in sync job 'a' must be bare with target.http.kind elasticsearch "
       "(got: partial_syslog)."},
      {http_target(es, ", format: xml"), "Invalid target format for job 'a': xml."},
      {http_target("kind: splunk_hec, url: 'https://h'"),
       "Field 'target.http.token' is missing for job 'a': target.http.kind splunk_hec needs a HEC "
       "token."},
      {http_target(nd + ", token: ''"),
       "Field 'target.http.token' in sync job 'a' must be a non-empty string."},
      {http_target("kind: ndjson, url: 'http://h', tls: {ca_file: x}"),
       "Field 'target.http.tls' in sync job 'a' needs an https URL in 'target.http.url'."},
      {http_target(nd + ", tls: 1"),
       "Field 'target.http.tls' in sync job 'a' must be an object/dictionary."},
      {http_target(nd + ", tls: {ca_file: /no/such/file}"),
       "File '/no/such/file' of field 'target.http.tls.ca_file' in sync job 'a' cannot be read: "
       "No such file or directory."},
      {http_target(nd + ", tls: {cert_file: x}"),
       "Fields 'target.http.tls.cert_file' and 'target.http.tls.key_file' in sync job 'a' must be "
       "given together."},
      {http_target(nd + ", max_request_bytes: 1023"),
       "Field 'target.http.max_request_bytes' in sync job 'a' must be greater than or equal to "
       "1024."},
      {http_target(nd + ", max_request_bytes: 67108865"),
       "Field 'target.http.max_request_bytes' in sync job 'a' must be less than or equal to "
       "67108864."},
      {http_target(nd + ", request_timeout_seconds: 0"),
       "Field 'target.http.request_timeout_seconds' in sync job 'a' must be greater than or equal "
       "to 1."},
      {http_target(nd + ", request_timeout_seconds: x"),
       "Field 'target.http.request_timeout_seconds' in sync job 'a' must be an integer value."},
      {http_target(nd + ", index: i"),
       "Field 'target.http.index' in sync job 'a' is only allowed with target.http.kind splunk_hec "
       "or elasticsearch."},
      {http_target(es + ", source: s"),
       "Field 'target.http.source' in sync job 'a' is only allowed with target.http.kind "
       "splunk_hec."},
      {http_target(nd + ", sourcetype: s"),
       "Field 'target.http.sourcetype' in sync job 'a' is only allowed with target.http.kind "
       "splunk_hec."},
      {http_target(es + ", acknowledgement: true"),
       "Field 'target.http.acknowledgement' in sync job 'a' is only allowed with target.http.kind "
       "splunk_hec."},
      {http_target(es + ", ack_timeout_seconds: 5"),
       "Field 'target.http.ack_timeout_seconds' in sync job 'a' is only allowed with "
       "target.http.kind splunk_hec."},
      {http_target(hec + ", acknowledgement: 'yes'"),
       "Field 'target.http.acknowledgement' in sync job 'a' must be a boolean."},
      {http_target(hec + ", ack_timeout_seconds: 3601"),
       "Field 'target.http.ack_timeout_seconds' in sync job 'a' must be less than or equal to "
       "3600."},
      {http_target(hec + ", source: \"a\\tb\""),
       "Field 'target.http.source' in sync job 'a' must not hold control characters."},
      {http_target(hec + ", index: ''"),
       "Field 'target.http.index' in sync job 'a' must be a non-empty string."},
      {http_target(es + ", index: 'Logs-{endpoint_type}'"),
       "Field 'target.http.index' in sync job 'a' is not a valid Elasticsearch index name: "
       "'Logs-activity' (lower case, no blanks and none of \\ / * ? \" < > | , # :, not starting "
       "with -, _ or +)."},
      {http_target(es + ", index: '_x'"),
       "Field 'target.http.index' in sync job 'a' is not a valid Elasticsearch index name: '_x' "
       "(lower case, no blanks and none of \\ / * ? \" < > | , # :, not starting with -, _ or +)."},
      {http_target(es + ", index: 'a b'"),
       "Field 'target.http.index' in sync job 'a' is not a valid Elasticsearch index name: 'a b' "
       "(lower case, no blanks and none of \\ / * ? \" < > | , # :, not starting with -, _ or +)."},
      {http_target(es + ", index: 'logs-{endpoint_type}'"), "<loaded>"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a mismatch, and the YAML
  // printed with it identifies the case.
  for (const Case& c : cases) EXPECT_EQ(message_of(c.yaml), c.message) << c.yaml;
}

TEST(HttpTargetConfig, KeysAreKnownAndUnknownOnesNamed) {
  const auto keys = known_config_keys();
  // Known keys are patterns, so a list element is written "[]" without an index. The three samples
  // cover a plain key, one in the nested tls mapping and one that belongs to a single kind.
  for (const char* key : {"sync_jobs[].target.http.kind", "sync_jobs[].target.http.tls.ca_file",
                          "sync_jobs[].target.http.ack_timeout_seconds"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  // The text is parsed but not loaded, so the search for unknown keys is tested apart from the
  // value checks; the ca_file rules play no part here.
  const auto unknown = find_unknown_config_keys(*utils::yaml::parse_yaml(
      http_target("kind: ndjson, url: 'https://h', tokn: x, tls: {ca_fle: y}")));
  // Reported keys carry the real index, "[0]", unlike the patterns above. Comparing the whole
  // vector also fixes the order, outer key before nested one, and proves that no valid key of the
  // text is reported.
  EXPECT_EQ(unknown, (std::vector<std::string>{"sync_jobs[0].target.http.tokn",
                                               "sync_jobs[0].target.http.tls.ca_fle"}));
}

}  // namespace
}  // namespace qls::config::testing
