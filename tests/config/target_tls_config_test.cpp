// The TLS settings of a target: defaults, the `tls` mapping, and every
// refusal, against real files whose modes the checks read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/config_test_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace qls::config::testing {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Returns a copy, so a caller can pass the temporary result of load() and still use the target
// after that Config is gone.
TargetConfig only_target(const Config& config) { return config.sync_jobs.at(0).target; }

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own directory and
// files, and a mode changed by one test does not reach the next.
class TargetTlsConfigTest : public ::testing::Test {
 protected:
  // dir_ is a member with an initializer, so the directory already exists when this body runs and
  // the path helpers can be used in it.
  TargetTlsConfigTest() {
    write_file(ca(), "ca");
    write_file(cert(), "cert");
    // The content is a recognisable marker: KeyModesRefusedAndAccepted searches the messages for
    // "key-material" to prove that no part of a key file is quoted.
    write_file(key(), "key-material-never-shown");
    ::chmod(key().c_str(), 0600);
    // Same content as the good key but with mode 0640, so the group's read bit is what separates
    // the two files.
    write_file(open_key(), "key-material-never-shown");
    ::chmod(open_key().c_str(), 0640);
    fs::create_directory(dir_.path() / "folder");
  }

  fs::path ca() const { return dir_.path() / "ca.pem"; }
  fs::path cert() const { return dir_.path() / "client.pem"; }
  fs::path key() const { return dir_.path() / "client.key"; }
  fs::path open_key() const { return dir_.path() / "open.key"; }

  // A TLS target for job "a" with the given tls mapping body (none: no key).
  static std::string tls_target(const std::string& tls_body, const std::string& more = "") {
    // An empty body leaves the `tls` key out altogether, which differs from an empty mapping. This
    // also lets a test supply a malformed one through `more`, as in tls_target("", ", tls: [x]"),
    // without writing the key twice.
    return with_target("hostname: siem.example, port: 6514, protocol: TLS" + more +
                       (tls_body.empty() ? "" : ", tls: {" + tls_body + "}"));
  }

  test_support::TempDir dir_{"qls-tls-config"};
};

TEST_F(TargetTlsConfigTest, DefaultsAndEveryKey) {
  const auto bare = only_target(load(tls_target("")));
  EXPECT_EQ(bare.protocol(), ServerProtocol::TLS);
  // ASSERT stops the test here if the target holds another protocol's settings, since the next
  // line dereferences the pointer.
  ASSERT_TRUE(bare.settings_of<TlsTargetSettings>());
  const TlsTargetSettings& bare_tls = *bare.settings_of<TlsTargetSettings>();
  EXPECT_EQ(bare_tls.framing, TargetFraming::OCTET_COUNTING);  // RFC 5425's framing
  EXPECT_FALSE(bare_tls.tls.ca_file);
  EXPECT_FALSE(bare_tls.tls.cert_file);
  EXPECT_FALSE(bare_tls.tls.key_file);
  EXPECT_FALSE(bare_tls.tls.server_name);

  // The server name is given with a blank on both sides to show that it is trimmed, and framing is
  // set to the value that is not the TLS default, so an ignored key would be noticed.
  const auto full = only_target(load(
      tls_target("ca_file: '" + ca().string() + "', cert_file: '" + cert().string() +
                     "', key_file: '" + key().string() + "', server_name: ' logs.example.net '",
                 ", framing: line_feed")));
  ASSERT_TRUE(full.settings_of<TlsTargetSettings>());
  const TlsTargetSettings& full_tls = *full.settings_of<TlsTargetSettings>();
  EXPECT_EQ(full_tls.framing, TargetFraming::LINE_FEED);
  EXPECT_EQ(full_tls.tls.ca_file, ca().string());
  EXPECT_EQ(full_tls.tls.cert_file, cert().string());
  EXPECT_EQ(full_tls.tls.key_file, key().string());
  EXPECT_EQ(full_tls.tls.server_name, "logs.example.net");

  // Plain TCP keeps its defaults.
  const auto tcp = only_target(load(with_target("hostname: h, port: 514, protocol: TCP")));
  ASSERT_TRUE(tcp.settings_of<TcpTargetSettings>());
  // The default framing depends on the protocol: line feed for TCP, octet counting for TLS, as
  // checked on `bare` above.
  EXPECT_EQ(tcp.settings_of<TcpTargetSettings>()->framing, TargetFraming::LINE_FEED);
  EXPECT_EQ(to_text(tcp.protocol()), "TCP");
  EXPECT_EQ(to_text(bare.protocol()), "TLS");
}

TEST_F(TargetTlsConfigTest, Refusals) {
  // This path is not created by the fixture, so checking it gives the system's "No such file or
  // directory" text that the messages end with.
  const std::string missing = (dir_.path() / "missing.pem").string();
  const std::string folder = (dir_.path() / "folder").string();
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Protocol names are case-sensitive, so 'tls' is refused, and a value of blanks counts as empty.
  // A case about one file of the certificate pair still names the other, because a lone cert_file
  // or key_file is refused by the rule that they come together. For the same reason the missing
  // certificate is paired with the good key.
  const std::vector<Case> cases = {
      {with_target("hostname: h, port: 514, protocol: tls"),
       "Invalid target protocol for job 'a': tls."},
      {with_target("hostname: h, port: 514, protocol: TCP, tls: {ca_file: x}"),
       "Field 'target.tls' in sync job 'a' is only allowed with protocol TLS."},
      {tls_target("", ", tls: [x]"),
       "Field 'target.tls' in sync job 'a' must be an object/dictionary."},
      {tls_target("", ", tls: x"),
       "Field 'target.tls' in sync job 'a' must be an object/dictionary."},
      {tls_target("", ", framing: LF"), "Invalid target framing for job 'a': LF."},
      {tls_target("ca_file: ''"),
       "Field 'target.tls.ca_file' in sync job 'a' must be a non-empty string."},
      {tls_target("ca_file: '  '"),
       "Field 'target.tls.ca_file' in sync job 'a' must be a non-empty string."},
      {tls_target("ca_file: [a]"),
       "Field 'target.tls.ca_file' in sync job 'a' must be a non-empty string."},
      {tls_target("server_name: 5"),
       "Field 'target.tls.server_name' in sync job 'a' must be a non-empty string."},
      {tls_target("server_name: 'https://logs.example'"),
       "Field 'target.tls.server_name for job 'a'' must be a hostname or IP address, not a URL."},
      {tls_target("server_name: 'logs.example:6514'"),
       "Field 'target.tls.server_name for job 'a'' must not contain a port."},
      {tls_target("cert_file: '" + cert().string() + "'"),
       "Fields 'target.tls.cert_file' and 'target.tls.key_file' in sync job 'a' must be given "
       "together."},
      {tls_target("key_file: '" + key().string() + "'"),
       "Fields 'target.tls.cert_file' and 'target.tls.key_file' in sync job 'a' must be given "
       "together."},
      {tls_target("ca_file: '" + missing + "'"),
       "File '" + missing +
           "' of field 'target.tls.ca_file' in sync job 'a' cannot be read: No such file or "
           "directory."},
      {tls_target("ca_file: '" + folder + "'"),
       "File '" + folder +
           "' of field 'target.tls.ca_file' in sync job 'a' is not a regular file."},
      {tls_target("cert_file: '" + missing + "', key_file: '" + key().string() + "'"),
       "File '" + missing +
           "' of field 'target.tls.cert_file' in sync job 'a' cannot be read: No such file or "
           "directory."},
      {tls_target("cert_file: '" + cert().string() + "', key_file: '" + open_key().string() + "'"),
       "Key file '" + open_key().string() +
           "' of field 'target.tls.key_file' in sync job 'a' is open to other users (mode 0640); "
           "allow its owner only (chmod 600)."},
  };
  // The YAML is printed on a mismatch because several cases expect the same message.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.yaml), c.message) << c.yaml;
}

TEST_F(TargetTlsConfigTest, KeyModesRefusedAndAccepted) {
  // The path stays the same through both loops and just the file's mode changes, so the mode alone
  // explains each result.
  const std::string cert_key =
      "cert_file: '" + cert().string() + "', key_file: '" + open_key().string() + "'";
  // Each mode has at least one bit for group or others, and any such bit is enough: 0604 is read
  // for others, 0620 write for the group, 0601 execute for others, and 0400 | 0040 gives 0440,
  // read for the group.
  for (const mode_t mode : {0604, 0620, 0601, 0400 | 0040, 0777}) {
    ::chmod(open_key().c_str(), mode);
    const std::string message = message_of(tls_target(cert_key));
    // Only part of the message is matched, since its mode differs on each pass; std::oct prints
    // the failing mode in the usual octal form.
    EXPECT_NE(message.find("is open to other users"), std::string::npos) << std::oct << mode;
    EXPECT_EQ(message.find("key-material"), std::string::npos) << message;
  }
  // Neither mode has group or other bits (0600 & 0077 and 0400 & 0077 are both 0). The read-only
  // 0400 shows that the owner's write bit is not required.
  for (const mode_t mode : {0600, 0400}) {
    ::chmod(open_key().c_str(), mode);
    EXPECT_EQ(message_of(tls_target(cert_key)), "<loaded>") << std::oct << mode;
  }
}

}  // namespace
}  // namespace qls::config::testing
