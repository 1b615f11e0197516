// A real rsyslogd for tests: its own configuration, work directory, pid file
// and private loopback port, started and stopped by its own process id (the
// machine's system logger is never touched). Every message it receives goes
// to one output file through a template.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace qls::test_support {

inline constexpr const char* RSYSLOGD = "/usr/sbin/rsyslogd";

// True when rsyslogd can be run here (it needs root for its defaults).
bool rsyslog_available();

class RsyslogServer {
 public:
  // `inputs`: RainerScript that loads the input modules and declares the
  // inputs, each bound to ruleset="siem"; every "{port}" in it stands for
  // the private port, "{port2}" to "{port4}" for further private ports,
  // every "{dir}" for the server's directory. Output lines
  // follow `output_template` (a RainerScript string, escapes included).
  // Starts the server; throws std::runtime_error when it cannot.
  explicit RsyslogServer(std::string inputs, std::string output_template = "%rawmsg%\\n");
  ~RsyslogServer();
  RsyslogServer(const RsyslogServer&) = delete;
  RsyslogServer& operator=(const RsyslogServer&) = delete;

  int port() const noexcept { return port_; }
  // The port that "{port<n>}" stands for, n from 2 to 4.
  int extra_port(int n) const { return extra_ports_.at(static_cast<std::size_t>(n - 2)); }
  pid_t pid() const noexcept { return pid_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path out_path() const { return dir_ / "out.log"; }

  // Starts it again (after kill_now) with the same configuration and port.
  void start();
  // Sends a signal to the running server.
  void signal(int sig) const;
  // Kills it with SIGKILL and reaps it.
  void kill_now();
  // Waits (bounded) until it accepts TCP connections on its port.
  bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The output file's lines so far.
  std::vector<std::string> lines() const;
  // Waits (bounded) until the output holds at least `count` lines.
  std::vector<std::string> wait_lines(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Its own diagnostics (stderr), for failure messages.
  std::string diagnostics() const;

 private:
  void stop();

  // First, so that it goes last, once the server has stopped.
  TempDir temp_{"qls-rsyslog"};
  const std::filesystem::path dir_ = temp_.path();
  int port_ = 0;
  std::vector<int> extra_ports_;
  pid_t pid_ = -1;
};

// Bytes waiting unread in the receive queues of established TCP connections
// whose local port is `port` (from /proc/net/tcp), and how many such
// connections there are.
struct ReceiveQueue {
  std::size_t connections = 0;
  std::size_t bytes = 0;
};
ReceiveQueue receive_queue_on_port(int port);

}  // namespace qls::test_support
