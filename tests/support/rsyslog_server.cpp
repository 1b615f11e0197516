/*
 * Writes a configuration for one rsyslogd, runs it as a child process and reads back what it
 * received. The constructor chooses the ports and fills the placeholders once; start, stop and
 * kill_now then deal with the process alone, so a restarted server has the same ports and output
 * file. A pid_ above 0 means a child that still has to be reaped, and both ways of ending it wait
 * for it and set pid_ back to -1. Readiness and output are polled every 20 ms until a deadline.
 */
#include "support/rsyslog_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qls::test_support {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool rsyslog_available() { return ::getuid() == 0 && fs::exists(RSYSLOGD); }

RsyslogServer::RsyslogServer(std::string inputs, std::string output_template) {
  fs::create_directories(dir_ / "work");
  port_ = free_loopback_port();
  replace_all(inputs, "{port}", std::to_string(port_));
  // The port for "{port2}" lands at index 0 and the one for "{port4}" at index 2, which is the n -
  // 2 that extra_port uses. Replacing "{port}" earlier left these alone, because the closing brace
  // is part of the match.
  for (int n = 2; n <= 4; ++n) {
    // Drawn again until it differs from the ports already chosen, so that no two placeholders
    // stand for the same port.
    int extra = free_loopback_port();
    while (extra == port_ ||
           std::find(extra_ports_.begin(), extra_ports_.end(), extra) != extra_ports_.end())
      extra = free_loopback_port();
    extra_ports_.push_back(extra);
    replace_all(inputs, "{port" + std::to_string(n) + "}", std::to_string(extra));
  }
  replace_all(inputs, "{dir}", dir_.string());
  std::ofstream(dir_ / "rsyslog.conf")
      << "global(workDirectory=\"" << (dir_ / "work").string() << "\")\n"
      << "template(name=\"out\" type=\"string\" string=\"" << output_template << "\")\n"
      << "ruleset(name=\"siem\") { action(type=\"omfile\" file=\"" << out_path().string()
      << "\" template=\"out\") }\n"
      << inputs << "\n";
  start();
}

RsyslogServer::~RsyslogServer() { stop(); }

void RsyslogServer::start() {
  stop();
  // A pid file left by a killed server would make the new one refuse to start.
  std::error_code ec;
  fs::remove(dir_ / "rsyslogd.pid", ec);
  // The strings are built before the fork, so that the child has little more to do than open, dup2
  // and exec.
  const std::string conf = (dir_ / "rsyslog.conf").string();
  const std::string pidfile = (dir_ / "rsyslogd.pid").string();
  const std::string err = (dir_ / "rsyslogd.err").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork rsyslogd");
  if (pid_ == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(RSYSLOGD, RSYSLOGD, "-n", "-i", pidfile.c_str(), "-f", conf.c_str(), nullptr);
    ::_exit(127);
  }
}

void RsyslogServer::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void RsyslogServer::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RsyslogServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a stopped server cannot act on SIGTERM
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RsyslogServer::wait_listening(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> RsyslogServer::lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_all(out_path()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> RsyslogServer::wait_lines(std::size_t count,
                                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto out = lines();
  // On time-out the lines read so far are returned, fewer than `count`, so the caller has to check
  // the size.
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = lines();
  }
  return out;
}

std::string RsyslogServer::diagnostics() const { return read_all(dir_ / "rsyslogd.err"); }

ReceiveQueue receive_queue_on_port(int port) {
  // Lines: "sl local_address rem_address st tx_queue:rx_queue ...", with
  // addresses as HEX_IP:HEX_PORT and the state 01 for established.
  ReceiveQueue out;
  std::istringstream in(read_all("/proc/net/tcp"));
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "01") continue;
    // The port is hexadecimal: a local address ending in ":1F90" is port 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    ++out.connections;
    // The receive queue stands behind the colon, also in hexadecimal: "00000000:0000002A" adds 42
    // bytes.
    out.bytes += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return out;
}

}  // namespace qls::test_support
