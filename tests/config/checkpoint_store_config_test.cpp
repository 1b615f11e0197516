// The `checkpoint_store` section: files by default, etcd with its endpoints,
// prefix, lease, TLS files and credentials, and every refusal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace qls::config::testing {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

std::string with_store(const std::string& section, const std::string& global = "") {
  return (global.empty() ? "" : "global: {" + global + "}\n") + with_job_keys("") +
         "checkpoint_store: " + section + "\n";
}

const std::string ONE = "endpoints: ['http://etcd-1:2379']";

class CheckpointStoreConfigTest : public ::testing::Test {
 protected:
  CheckpointStoreConfigTest() {
    write_file(ca(), "ca");
    write_file(cert(), "cert");
    write_file(key(), "key-material-never-shown");
    ::chmod(key().c_str(), 0600);
    write_file(open_key(), "key-material-never-shown");
    ::chmod(open_key().c_str(), 0644);
    // With secret_source env, the quvela section's secrets name variables too.
    ::setenv("tok", "token-value", 1);
    ::setenv("key", "key-value", 1);
  }
  fs::path ca() const { return dir_.path() / "ca.pem"; }
  fs::path cert() const { return dir_.path() / "client.pem"; }
  fs::path key() const { return dir_.path() / "client.key"; }
  fs::path open_key() const { return dir_.path() / "open.key"; }

  test_support::TempDir dir_{"qls-store-config"};
};

TEST_F(CheckpointStoreConfigTest, FilesByDefaultAndEveryEtcdKey) {
  for (const std::string& yaml : {with_job_keys(""), with_store(""), with_store("{kind: files}")}) {
    const Config config = load(yaml);
    EXPECT_EQ(config.checkpoint_store.kind, CheckpointStoreKind::FILES);
    EXPECT_FALSE(config.checkpoint_store.etcd);
  }

  const Config defaults = load(with_store("{kind: etcd, " + ONE + "}"));
  ASSERT_TRUE(defaults.checkpoint_store.etcd);
  const EtcdStoreConfig& d = *defaults.checkpoint_store.etcd;
  EXPECT_EQ(d.endpoints, std::vector<std::string>{"http://etcd-1:2379"});
  EXPECT_EQ(d.key_prefix, "quvela-log-sync/");
  EXPECT_EQ(d.lease_seconds, 10);
  EXPECT_EQ(d.tls, EtcdTlsConfig{});
  EXPECT_FALSE(d.username);
  EXPECT_FALSE(d.password);

  ::setenv("QLS_TEST_ETCD_PASSWORD", "etcd-secret-1", 1);
  const Config full = load(with_store(
      "{kind: etcd, endpoints: [' https://etcd-1.example:2379/', 'https://[2001:db8::1]:2379', "
      "'https://10.0.0.3:2379'], key_prefix: 'fleet/a/', lease_seconds: '300', tls: {ca_file: '" +
          ca().string() + "', cert_file: '" + cert().string() + "', key_file: '" + key().string() +
          "'}, username: qls, password: QLS_TEST_ETCD_PASSWORD}",
      "secret_source: env"));
  const EtcdStoreConfig& f = full.checkpoint_store.etcd.value();
  EXPECT_EQ(f.endpoints,
            (std::vector<std::string>{"https://etcd-1.example:2379", "https://[2001:db8::1]:2379",
                                      "https://10.0.0.3:2379"}));
  EXPECT_EQ(f.key_prefix, "fleet/a/");
  EXPECT_EQ(f.lease_seconds, 300);
  EXPECT_EQ(f.tls, (EtcdTlsConfig{ca().string(), cert().string(), key().string()}));
  EXPECT_EQ(f.username, "qls");
  EXPECT_EQ(f.password, "etcd-secret-1");
  EXPECT_EQ(load(with_store("{kind: etcd, " + ONE + ", username: u, password: pw}"))
                .checkpoint_store.etcd->password,
            "pw");
}

TEST_F(CheckpointStoreConfigTest, Refusals) {
  const std::string missing = (dir_.path() / "missing.pem").string();
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::string etcd = "{kind: etcd, ";
  const std::string expected_url =
      "Expected an etcd client URL http://host:port or https://host:port.";
  const std::vector<Case> cases = {
      {with_store("[kind]"), "Field \"checkpoint_store\" has to be of type object/dictionary!"},
      {with_store("{kind: Etcd}"),
       "Invalid checkpoint_store.kind: Etcd. Expected one of: files, etcd."},
      {with_store("{kind: 1}"), "Invalid checkpoint_store.kind: 1. Expected one of: files, etcd."},
      {with_store("{" + ONE + "}"),
       "Field 'checkpoint_store.endpoints' is only allowed with kind etcd."},
      {with_store("{kind: files, lease_seconds: 5}"),
       "Field 'checkpoint_store.lease_seconds' is only allowed with kind etcd."},
      {with_store("{kind: etcd}"),
       "Field 'checkpoint_store.endpoints' must be a non-empty list of etcd client URLs."},
      {with_store(etcd + "endpoints: []}"),
       "Field 'checkpoint_store.endpoints' must be a non-empty list of etcd client URLs."},
      {with_store(etcd + "endpoints: 'http://a:1'}"),
       "Field 'checkpoint_store.endpoints' must be a non-empty list of etcd client URLs."},
      {with_store(etcd + "endpoints: [2379]}"),
       "Field 'checkpoint_store.endpoints' must be a non-empty list of etcd client URLs."},
      {with_store(etcd + "endpoints: ['etcd-1:2379']}"),
       "Invalid checkpoint_store.endpoints[0]: 'etcd-1:2379'. " + expected_url},
      {with_store(etcd + "endpoints: ['http://a:1', 'grpc://etcd-1:2379']}"),
       "Invalid checkpoint_store.endpoints[1]: 'grpc://etcd-1:2379'. " + expected_url},
      {with_store(etcd + "endpoints: ['http://etcd-1']}"),
       "Invalid checkpoint_store.endpoints[0]: 'http://etcd-1'. " + expected_url},
      {with_store(etcd + "endpoints: ['http://etcd-1:0']}"),
       "Invalid checkpoint_store.endpoints[0]: 'http://etcd-1:0'. " + expected_url},
      {with_store(etcd + "endpoints: ['http://etcd-1:2379/v3']}"),
       "Invalid checkpoint_store.endpoints[0]: 'http://etcd-1:2379/v3'. " + expected_url},
      {with_store(etcd + "endpoints: ['http://u:secret@etcd-1:2379']}"),
       "Invalid checkpoint_store.endpoints[0]: 'http://***@etcd-1:2379'. " + expected_url},
      {with_store(etcd + "endpoints: ['http://a:1', 'https://b:1']}"),
       "Field 'checkpoint_store.endpoints' must not mix http:// and https:// URLs."},
      {with_store(etcd + "endpoints: ['http://a:1', 'http://a:1/']}"),
       "Field 'checkpoint_store.endpoints' names 'http://a:1' twice."},
      {with_store(etcd + ONE + ", key_prefix: ''}"),
       "Field 'checkpoint_store.key_prefix' must be a non-empty string."},
      {with_store(etcd + ONE + ", key_prefix: [a]}"),
       "Field 'checkpoint_store.key_prefix' must be a non-empty string."},
      {with_store(etcd + ONE + ", lease_seconds: 2}"),
       "Field 'checkpoint_store.lease_seconds' must be greater than or equal to 3."},
      {with_store(etcd + ONE + ", lease_seconds: 301}"),
       "Field 'checkpoint_store.lease_seconds' must be less than or equal to 300."},
      {with_store(etcd + ONE + ", lease_seconds: 2.5}"),
       "Field 'checkpoint_store.lease_seconds' must be an integer value."},
      {with_store(etcd + ONE + ", tls: {ca_file: '" + ca().string() + "'}}"),
       "Field 'checkpoint_store.tls' is only allowed with https:// endpoints."},
      {with_store(etcd + "endpoints: ['https://a:1'], tls: [x]}"),
       "Field 'checkpoint_store.tls' must be an object/dictionary."},
      {with_store(etcd + "endpoints: ['https://a:1'], tls: {ca_file: ' '}}"),
       "Field 'checkpoint_store.tls.ca_file' must be a non-empty string."},
      {with_store(etcd + "endpoints: ['https://a:1'], tls: {cert_file: '" + cert().string() +
                  "'}}"),
       "Fields 'checkpoint_store.tls.cert_file' and 'checkpoint_store.tls.key_file' must be "
       "given together."},
      {with_store(etcd + "endpoints: ['https://a:1'], tls: {ca_file: '" + missing + "'}}"),
       "File '" + missing +
           "' of field 'checkpoint_store.tls.ca_file' cannot be read: No such file or directory."},
      {with_store(etcd + "endpoints: ['https://a:1'], tls: {ca_file: '" + dir_.path().string() +
                  "'}}"),
       "File '" + dir_.path().string() +
           "' of field 'checkpoint_store.tls.ca_file' is not a regular file."},
      {with_store(etcd + "endpoints: ['https://a:1'], tls: {cert_file: '" + cert().string() +
                  "', key_file: '" + open_key().string() + "'}}"),
       "Key file '" + open_key().string() +
           "' of field 'checkpoint_store.tls.key_file' is open to other users (mode 0644); allow "
           "its owner only (chmod 600)."},
      {with_store(etcd + ONE + ", username: qls}"),
       "Fields 'checkpoint_store.username' and 'checkpoint_store.password' must be given "
       "together."},
      {with_store(etcd + ONE + ", password: pw}"),
       "Fields 'checkpoint_store.username' and 'checkpoint_store.password' must be given "
       "together."},
      {with_store(etcd + ONE + ", username: ''}"),
       "Field 'checkpoint_store.username' must be a non-empty string."},
      {with_store(etcd + ONE + ", username: u, password: QLS_TEST_NO_SUCH_VARIABLE}",
                  "secret_source: env"),
       "Environment variable `QLS_TEST_NO_SUCH_VARIABLE` does not exist for "
       "`checkpoint_store.password`."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace qls::config::testing
