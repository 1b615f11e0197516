// Test certificates made once per test process with the openssl command: a
// test CA with a server certificate for localhost and 127.0.0.1, and a second
// CA that nothing trusts, with its own server certificate.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace qls::test_support {

struct ServerCertificate {
  std::string ca_file;    // the issuing CA, PEM
  std::string cert_file;  // server certificate, PEM
  std::string key_file;   // server key, PEM
};

class TestCertificates {
 public:
  static const TestCertificates& get() {
    static const TestCertificates instance;
    return instance;
  }
  const ServerCertificate& trusted() const { return trusted_; }
  const ServerCertificate& unknown_ca() const { return unknown_; }

 private:
  TestCertificates() : trusted_(make("trusted")), unknown_(make("unknown")) {}

  ServerCertificate make(const std::string& name) {
    const auto dir = dir_.path() / name;
    std::filesystem::create_directories(dir);
    const std::string ca_key = (dir / "ca.key").string(), ca = (dir / "ca.pem").string();
    const std::string key = (dir / "server.key").string(), csr = (dir / "server.csr").string();
    const std::string cert = (dir / "server.pem").string(), ext = (dir / "ext.cnf").string();
    write_file(ext,
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run_command({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 ca_key,
                 "-out",
                 ca,
                 "-days",
                 "3",
                 "-subj",
                 "/CN=QLS Test CA " + name,
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign"});
    run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"});
    run_command({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                 "-CAcreateserial", "-out", cert, "-days", "3", "-extfile", ext});
    return {ca, cert, key};
  }

  TempDir dir_;
  ServerCertificate trusted_;
  ServerCertificate unknown_;
};

}  // namespace qls::test_support
