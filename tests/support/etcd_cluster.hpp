// A real etcd cluster for tests: one or three members started at once on
// private ports with private data directories, each a child process stopped,
// killed, paused or started again by its own process id. Elections are short
// (heartbeat 50 ms, election time-out 500 ms), so that a test of a lost leader
// waits half a second, not several.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qls::test_support {

inline constexpr const char* ETCD = "/usr/bin/etcd";
inline constexpr const char* ETCDCTL = "/usr/bin/etcdctl";

// True when the etcd server is installed here.
bool etcd_available();

struct EtcdClusterOptions {
  int members = 1;  // 1 or 3
  // The address the client ports listen on (a loopback address, or a test's
  // own veth address); peers and the metrics ports stay on 127.0.0.1.
  std::string client_host = "127.0.0.1";
  // TLS on the client ports, when given.
  struct Tls {
    std::filesystem::path ca_file;    // signed the certificates below
    std::filesystem::path cert_file;  // the members' certificate for client_host, and its key
    std::filesystem::path key_file;
    // Clients must show a certificate that ca_file signed; etcdctl shows
    // this one.
    bool client_cert_auth = false;
    std::filesystem::path client_cert_file;
    std::filesystem::path client_key_file;
  };
  std::optional<Tls> tls;
};

// Makes a certificate (EC P-256) for `subject` ("/O=..."), with these
// extended key usages ("serverAuth,clientAuth") and subject alternative names
// ("IP:127.0.0.1", or empty), signed by the CA, and its key (mode 0600).
// Throws std::runtime_error. For etcd with client certificates checked, its
// members' certificate needs clientAuth too (its gateway shows it to the
// member itself), and a client's certificate may have no common name (the
// gateway refuses one).
void make_certificate(const std::filesystem::path& ca_file,
                      const std::filesystem::path& ca_key_file, const std::string& subject,
                      const std::string& extended_key_usage, const std::string& subject_alt_name,
                      const std::filesystem::path& cert_file,
                      const std::filesystem::path& key_file);

class EtcdCluster {
 public:
  // Starts every member and waits until the cluster has a leader and each
  // member answers; throws std::runtime_error (with the members' logs) when
  // that does not happen within 20 s.
  explicit EtcdCluster(EtcdClusterOptions options = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  int size() const noexcept { return static_cast<int>(members_.size()); }
  // "http://host:port" (https with TLS) of one member, or of all in order.
  std::string client_url(int member) const;
  std::vector<std::string> client_urls() const;
  int client_port(int member) const { return members_.at(member).client_port; }
  // The member's process id, -1 while it is not running.
  pid_t pid(int member) const;
  bool running(int member) const;

  // SIGKILL and reap; nothing when it is not running.
  void kill(int member);
  // SIGTERM and reap (a paused member is resumed first).
  void stop(int member);
  // SIGSTOP / SIGCONT.
  void pause(int member);
  void resume(int member);
  // Starts a member that is not running again, with its data and ports;
  // returns without waiting for it (wait_healthy does).
  void start(int member);

  // Whether the member reports itself healthy (it has a leader) within the
  // time-out.
  bool wait_healthy(int member, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The member that calls itself leader while every other running member
  // has a leader; absent when none does now.
  std::optional<int> leader() const;
  // Polls leader() until there is one; absent after the time-out.
  std::optional<int> wait_for_leader(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Every key under `prefix` as a running member answers it from its own copy
  // (serializable: no quorum needed), the first member that answers within
  // 2 s; empty when none does. Plain http members only.
  struct Entry {
    std::string key;
    std::string value;
    std::int64_t mod_revision = 0;
    std::int64_t lease = 0;
  };
  std::vector<Entry> get_prefix(const std::string& prefix) const;

  // Runs etcdctl against every member (with the cluster's TLS settings and
  // `extra` before the command, e.g. "--user=root:pw"); returns its standard
  // output. Throws std::runtime_error with its output when it fails.
  std::string etcdctl(const std::vector<std::string>& command,
                      const std::vector<std::string>& extra = {}) const;

  // The members' own logs, for failure messages.
  std::string diagnostics() const;

 private:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    int metrics_port = 0;
    std::filesystem::path data_dir;
    std::filesystem::path log_path;
    std::unique_ptr<e2e::Process> process;
  };

  std::vector<std::string> member_argv(const Member& member) const;
  std::optional<std::string> metrics_of(int member) const;

  // First, so that it goes last, once every member has stopped.
  TempDir temp_{"qls-etcd"};
  EtcdClusterOptions options_;
  std::string initial_cluster_;
  std::vector<Member> members_;
};

}  // namespace qls::test_support
