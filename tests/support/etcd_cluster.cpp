#include "support/etcd_cluster.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "utils/base64.hpp"
#include "utils/fd.hpp"
#include "utils/json_value.hpp"

namespace qls::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Three ports no other member of this cluster uses.
int distinct_free_port(std::set<int>& taken) {
  // A port already in `taken` is thrown away and another asked for. The constructor passes one set
  // through its whole loop, so the nine ports of three members all differ.
  for (;;) {
    const int port = free_loopback_port();
    if (taken.insert(port).second) return port;
  }
}

// The value of a metric line "name value" in Prometheus text, or absent.
std::optional<double> metric_value(const std::string& text, const std::string& name) {
  // The name counts only at the start of a line and with a space right after it. That skips "#
  // HELP name ..." and "# TYPE name ..." lines, longer names that begin the same way, and samples
  // with labels, where "{" follows the name.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;
    if (at + name.size() >= text.size() || text[at + name.size()] != ' ') continue;
    // stod stops at the first character that is not part of the number, so "1\n# HELP ..." gives 1
    // without cutting the line out first.
    return std::stod(text.substr(at + name.size() + 1));
  }
  return std::nullopt;
}

// One HTTP/1.1 exchange with host:port that gives up after `timeout` without
// data; the answer's body, or nothing.
std::optional<std::string> exchange(const std::string& host, int port, const std::string& request,
                                    std::chrono::milliseconds timeout) {
  const utils::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes a dotted IPv4 address only; a host name such as "localhost" ends here with no
  // answer.
  if (!fd.is_open() || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return std::nullopt;
  // tv_usec has to stay below one million, hence the split: 2500 ms becomes 2 s and 500000 us. A
  // limit of zero would mean waiting without end.
  const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // On Linux the send time-out also bounds connect. A paused member can still accept the
  // connection, since the kernel completes the handshake for it, so it is the receive time-out
  // that ends the wait there.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  send_all(fd.get(), request);
  const std::string raw = receive_all(fd.get());
  const auto split = raw.find("\r\n\r\n");
  // The time-out can cut the answer anywhere. Cut before the blank line it counts as no answer;
  // cut later, the partial body is returned, and the caller has to cope with text that does not
  // parse.
  if (!raw.starts_with("HTTP/1.1 200") || split == std::string::npos) return std::nullopt;
  return raw.substr(split + 4);
}

// etcd's JSON gateway writes 64-bit integers as strings ("mod_revision":"7") and leaves out fields
// that are zero, so an absent field, such as the lease of a key without one, reads as 0.
std::int64_t int64_of(const utils::json::Value* v) {
  if (!v) return 0;
  if (v->is_string()) return std::stoll(v->as_string());
  return v->as_int64().value_or(0);
}

// Inside single quotes the shell treats every character literally except the quote itself, which
// is written by closing, escaping and reopening: it's becomes 'it'\''s'. Each argument ends with a
// space, so a redirection can be appended directly.
std::string shell_quoted(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += quoted + "' ";
  }
  return line;
}

}  // namespace

bool etcd_available() { return fs::exists(ETCD); }

// Works in two openssl steps: the first makes the key and a signing request, the second has the CA
// sign that request. The extensions go in through a file at the signing step. The helper files are
// named after `cert_file`, so calls for different certificates in one directory do not disturb
// each other.
void make_certificate(const fs::path& ca_file, const fs::path& ca_key_file,
                      const std::string& subject, const std::string& extended_key_usage,
                      const std::string& subject_alt_name, const fs::path& cert_file,
                      const fs::path& key_file) {
  const fs::path csr = cert_file.string() + ".csr";
  const fs::path ext = cert_file.string() + ".ext";
  {
    // The stream lives in its own block so that it is flushed and closed before openssl reads the
    // file.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage="
        << extended_key_usage << "\n";
    if (!subject_alt_name.empty()) out << "subjectAltName=" << subject_alt_name << "\n";
  }
  // -nodes leaves the key without a passphrase, so a server can load it unattended.
  run_command({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_file.string(), "-out",
               csr.string(), "-subj", subject});
  // -CAserial puts the serial file beside the new certificate instead of beside the CA, so signing
  // writes nothing into the CA's directory.
  run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_file.string(), "-CAkey",
               ca_key_file.string(), "-CAcreateserial", "-CAserial", cert_file.string() + ".srl",
               "-out", cert_file.string(), "-days", "30", "-extfile", ext.string()});
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  // The certificate is complete by now, so a helper file that cannot be removed is no reason to
  // fail.
  std::error_code ignored;
  for (const auto& p : {csr, ext, fs::path(cert_file.string() + ".srl")}) fs::remove(p, ignored);
}

EtcdCluster::EtcdCluster(EtcdClusterOptions options) : options_(std::move(options)) {
  if (options_.members != 1 && options_.members != 3)
    throw std::invalid_argument("an etcd test cluster has 1 or 3 members");
  std::set<int> taken;
  std::vector<std::string> peers;
  for (int i = 0; i < options_.members; ++i) {
    Member m;
    m.name = fmt::format("member{}", i);
    m.client_port = distinct_free_port(taken);
    m.peer_port = distinct_free_port(taken);
    m.metrics_port = distinct_free_port(taken);
    m.data_dir = temp_.path() / m.name;
    m.log_path = temp_.path() / (m.name + ".log");
    peers.push_back(fmt::format("{}=http://127.0.0.1:{}", m.name, m.peer_port));
    members_.push_back(std::move(m));
  }
  initial_cluster_ = fmt::format("{}", fmt::join(peers, ","));
  // Every member at once: each waits for the others to elect a leader.
  for (int i = 0; i < size(); ++i) start(i);
  // One deadline covers all members: if member 0 needs 15 s, the others have 5 s left between
  // them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline `left` is negative, and max keeps the time-out positive. The logs go into
    // the message here, because members_ and temp_ are destroyed as the exception leaves the
    // constructor.
    if (!wait_healthy(i, std::max(left, 1ms)))
      throw std::runtime_error("the etcd test cluster did not start:\n" + diagnostics());
  }
}

// SIGKILL also ends a paused member. Each one is waited for here, before the fields are destroyed,
// so that temp_ does not go while a member still writes to its data directory.
EtcdCluster::~EtcdCluster() {
  for (int i = 0; i < size(); ++i) kill(i);
}

// First start and restart use the same arguments. The initial-cluster flags matter only while the
// data directory is empty; after that etcd goes by its stored membership, so "new" does no harm on
// a restart. The token, taken from the temporary directory's name, gives clusters with different
// directories different cluster ids.
std::vector<std::string> EtcdCluster::member_argv(const Member& m) const {
  const bool tls = options_.tls.has_value();
  const std::string client =
      fmt::format("{}://{}:{}", tls ? "https" : "http", options_.client_host, m.client_port);
  std::vector<std::string> argv = {
      ETCD,
      "--name",
      m.name,
      "--data-dir",
      m.data_dir.string(),
      "--listen-client-urls",
      client,
      "--advertise-client-urls",
      client,
      "--listen-peer-urls",
      fmt::format("http://127.0.0.1:{}", m.peer_port),
      "--initial-advertise-peer-urls",
      fmt::format("http://127.0.0.1:{}", m.peer_port),
      "--listen-metrics-urls",
      fmt::format("http://127.0.0.1:{}", m.metrics_port),
      "--initial-cluster",
      initial_cluster_,
      "--initial-cluster-token",
      temp_.path().filename().string(),
      "--initial-cluster-state",
      "new",
      "--heartbeat-interval",
      "50",
      "--election-timeout",
      "500",
      "--logger",
      "zap",
      "--log-level",
      "warn",
  };
  // These flags concern the client ports alone; peer traffic and metrics keep their http URLs.
  if (tls) {
    argv.insert(argv.end(), {"--cert-file", options_.tls->cert_file.string(), "--key-file",
                             options_.tls->key_file.string()});
    if (options_.tls->client_cert_auth)
      argv.insert(argv.end(),
                  {"--client-cert-auth", "--trusted-ca-file", options_.tls->ca_file.string()});
  }
  return argv;
}

std::string EtcdCluster::client_url(int member) const {
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.client_host,
                     members_.at(member).client_port);
}

std::vector<std::string> EtcdCluster::client_urls() const {
  std::vector<std::string> urls;
  for (int i = 0; i < size(); ++i) urls.push_back(client_url(i));
  return urls;
}

// A member that exited by itself keeps its Process object until kill, stop or start deals with it,
// so having an object is not enough to count as running.
pid_t EtcdCluster::pid(int member) const {
  const auto& process = members_.at(member).process;
  return process && process->running() ? process->pid() : -1;
}

bool EtcdCluster::running(int member) const { return pid(member) > 0; }

void EtcdCluster::kill(int member) {
  auto& process = members_.at(member).process;
  if (!process) return;
  process->signal(SIGKILL);
  process->wait_for(10s);
  // The reset turns a second kill into a no-op, which the destructor relies on for members a test
  // has already killed.
  process.reset();
}

void EtcdCluster::stop(int member) {
  auto& process = members_.at(member).process;
  if (!process) return;
  // A stopped process acts on SIGTERM only once it continues; without SIGCONT a paused member
  // would use up the whole 10 s and then be killed.
  process->signal(SIGCONT);
  process->signal(SIGTERM);
  if (!process->wait_for(10s)) process->signal(SIGKILL);
  process.reset();
}

// A stopped member keeps its sockets open, so the others see silence rather than closed
// connections, unlike after kill.
void EtcdCluster::pause(int member) {
  if (auto& process = members_.at(member).process) process->signal(SIGSTOP);
}

void EtcdCluster::resume(int member) {
  if (auto& process = members_.at(member).process) process->signal(SIGCONT);
}

void EtcdCluster::start(int member) {
  Member& m = members_.at(member);
  if (m.process && m.process->running()) return;
  m.process = std::make_unique<e2e::Process>(e2e::Process::Options{.argv = member_argv(m),
                                                                   .stdout_path = m.log_path,
                                                                   .stderr_path = m.log_path,
                                                                   .dies_with_parent = true});
}

std::optional<std::string> EtcdCluster::metrics_of(int member) const {
  const HttpAnswer answer =
      http_exchange(members_.at(member).metrics_port,
                    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (answer.status != 200) return std::nullopt;
  return answer.body;
}

bool EtcdCluster::wait_healthy(int member, std::chrono::milliseconds timeout) {
  const int port = members_.at(member).metrics_port;
  return e2e::eventually(
      [&] {
        // Checked in each round, so a member that exits during the wait is not taken for healthy.
        if (!running(member)) return false;
        const HttpAnswer answer = http_exchange(
            port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return answer.status == 200 && answer.body.find("\"true\"") != std::string::npos;
      },
      timeout, 20ms);
}

// Asks the running members in index order. One that reports no leader, or a second one that claims
// to lead, makes the result absent; the latter can happen briefly when an old leader resumes after
// an election. With member 0 killed and member 1 leading, members 1 and 2 are asked and the result
// is 1.
std::optional<int> EtcdCluster::leader() const {
  std::optional<int> found;
  for (int i = 0; i < size(); ++i) {
    if (!running(i)) continue;
    const auto metrics = metrics_of(i);
    if (!metrics) continue;  // paused, or not up yet
    if (metric_value(*metrics, "etcd_server_has_leader").value_or(0) != 1) return std::nullopt;
    if (metric_value(*metrics, "etcd_server_is_leader").value_or(0) == 1) {
      if (found) return std::nullopt;
      found = i;
    }
  }
  return found;
}

std::optional<int> EtcdCluster::wait_for_leader(std::chrono::milliseconds timeout) {
  std::optional<int> found;
  e2e::eventually(
      [&] {
        // Overwritten in each round, so after a time-out it holds the last, absent result.
        found = leader();
        return found.has_value();
      },
      timeout, 20ms);
  return found;
}

std::string EtcdCluster::etcdctl(const std::vector<std::string>& command,
                                 const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = {
      ETCDCTL, "--endpoints=" + fmt::format("{}", fmt::join(client_urls(), ",")),
      "--dial-timeout=3s", "--command-timeout=5s"};
  if (const auto& tls = options_.tls) {
    argv.push_back("--cacert=" + tls->ca_file.string());
    if (tls->client_cert_auth) {
      argv.push_back("--cert=" + tls->client_cert_file.string());
      argv.push_back("--key=" + tls->client_key_file.string());
    }
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), command.begin(), command.end());
  // Each call overwrites this one file, so calls on the same cluster must not overlap.
  const fs::path out = temp_.path() / "etcdctl.out";
  const std::string line = shell_quoted(argv) + ">'" + out.string() + "' 2>&1";
  // system returns a wait status, not the exit code (exit code 1 arrives as 256), so it is only
  // compared with zero.
  const int status = std::system(line.c_str());
  const std::string output = e2e::read_file(out);
  if (status != 0) throw std::runtime_error("etcdctl failed: " + line + "\n" + output);
  return output;
}

// etcd has no prefix query, only ranges that exclude their end, so the end is the prefix with its
// last byte raised by one: "a/holds/" ends at "a/holds0", as "0" follows "/" in ASCII. The prefix
// must not be empty, and its last byte must not be 0xFF.
std::vector<EtcdCluster::Entry> EtcdCluster::get_prefix(const std::string& prefix) const {
  std::string end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  const std::string body = fmt::format(R"({{"key":"{}","range_end":"{}","serializable":true}})",
                                       utils::base64_encode(prefix), utils::base64_encode(end));
  for (int i = 0; i < size(); ++i) {
    if (!running(i)) continue;
    const auto answer = exchange(
        options_.client_host, members_[i].client_port,
        fmt::format("POST /v3/kv/range HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    options_.client_host, body.size(), body),
        2s);
    if (!answer) continue;
    std::vector<Entry> entries;
    utils::json::Value parsed;
    try {
      parsed = utils::json::parse(*answer);
    } catch (const utils::json::JsonParseError&) {
      continue;  // cut short by the time-out
    }
    // When no key matches, the answer has no "kvs" at all. That is still a valid answer and
    // returns an empty list without asking the next member.
    if (const auto* kvs = parsed.find("kvs"); kvs && kvs->is_array())
      for (const auto& kv : kvs->as_array()) {
        const auto* key = kv.find("key");
        const auto* value = kv.find("value");
        entries.push_back(Entry{key ? utils::base64_decode(key->as_string()).value_or("") : "",
                                value ? utils::base64_decode(value->as_string()).value_or("") : "",
                                int64_of(kv.find("mod_revision")), int64_of(kv.find("lease"))});
      }
    return entries;
  }
  return {};
}

std::string EtcdCluster::diagnostics() const {
  std::string text;
  for (const auto& m : members_)
    text += fmt::format("--- {} (client port {}):\n{}\n", m.name, m.client_port,
                        e2e::read_file(m.log_path));
  return text;
}

}  // namespace qls::test_support
