// The world of an end-to-end test: a private directory, the Admin API
// simulator over TLS, a TCP receiver standing in for the SIEM, a configuration
// file, and the built program run as a user would run it. The program trusts
// only the system's CA store, so it runs in a private mount namespace whose
// /etc/ssl/certs holds the test CA (nothing on the machine changes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/rsyslog_server.hpp"
#include "support/temp_dir.hpp"

namespace qls::e2e {

inline const std::string SYSTEM_TOKEN = "e2e-system-token-5b1f";
inline const std::string SECRET_KEY = "e2e-secret-key-c0ffee-9d2a";

struct Receiver {
  std::unique_ptr<Process> process;
  int port = 0;
  std::filesystem::path output;
  std::filesystem::path stats;

  std::string received() const { return read_file(output); }
  std::vector<std::string> lines() const;
};

// A JSONL file of `count` records of one endpoint type with ids
// "{type}-{first+i}" and increasing createdAt.
std::string make_records(const std::string& type, int first, int count);

// One job of the configuration's sync_jobs list: the given endpoint types, a
// page size when given, a plain TCP target on 127.0.0.1:`port` (the target
// last, so that lines indented by six spaces after it add to it).
std::string tcp_job_yaml(const std::string& id, const std::vector<std::string>& endpoint_types,
                         int port, std::optional<int> per_page = std::nullopt);

class E2eEnvironment {
 public:
  E2eEnvironment();
  ~E2eEnvironment();

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path logs_dir() const { return dir_ / "logs"; }
  std::filesystem::path checkpoints_dir() const { return dir_ / "checkpoints"; }
  std::filesystem::path config_file() const { return dir_ / "config.yaml"; }
  // The cursor saved for `endpoint_type` in any of the job checkpoints, or ""
  // when none is saved.
  std::string saved_cursor(const std::string& endpoint_type) const;
  // The whole log: the dated copies a UTC midnight made (oldest first), then
  // the current file, so that a test running across midnight sees every line.
  std::string program_log() const;
  // Waits until the program's log holds `text`; false on time-out.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return eventually([&] { return program_log().find(text) != std::string::npos; }, timeout);
  }

  // Starts the simulator with these extra arguments; returns its HTTPS port.
  int start_simulator(const std::vector<std::string>& extra_args = {});
  int api_port() const noexcept { return api_port_; }
  // A control request to the simulator; returns the answer's body.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = {}) const;
  // Adds make_records(type, first, count) to the simulator's records of
  // `type`.
  void add_records(const std::string& type, int first, int count) const {
    control("POST", "/__control/records/" + type, make_records(type, first, count));
  }

  // Starts a receiver (0 bytes per second: as fast as it can; a receive
  // buffer of 0 keeps the system's default), with further options of
  // tools/tcp_line_receiver (a fault to act out).
  Receiver start_receiver(std::uint64_t bytes_per_second = 0, int receive_buffer = 0,
                          const std::vector<std::string>& extra_args = {});

  // Writes the configuration file: the quvela section for the simulator with
  // secrets from the environment, then the given sync_jobs YAML.
  void write_config(const std::string& sync_jobs_yaml, const std::string& log_yaml = {});
  // The text write_config writes.
  std::string config_text(const std::string& sync_jobs_yaml,
                          const std::string& log_yaml = {}) const;
  // The secrets' environment variables that the configuration names.
  static std::map<std::string, std::string> secrets_env();

  // Bounds the program's memory: an address-space limit (RLIMIT_AS) of
  // `bytes`; under AddressSanitizer, which reserves terabytes of address
  // space for its shadow, ASan's own hard limit on resident memory instead.
  void limit_program_memory(std::uint64_t bytes) { memory_limit_ = bytes; }

  // Sets a variable of the program's environment, over the secrets'.
  void set_program_env(const std::string& name, const std::string& value) {
    program_env_[name] = value;
  }

  // Gives the program this descriptor as its standard error (a pipe or socket
  // of the test's) instead of the file program.err; -1 goes back to the file.
  void set_program_stderr(int fd) { program_stderr_fd_ = fd; }
  // Starts the program through this command (its arguments first, then the
  // program's command line), which must exec it in the same process, e.g.
  // systemd-socket-activate; empty: directly.
  void set_program_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

  // Runs the program in a private UTS namespace with this host name (empty:
  // the machine's own).
  void set_hostname(std::string name) { hostname_ = std::move(name); }

  // Whether the program sees the test CA in its system store (the default);
  // without it the program trusts only the machine's own roots, among which
  // the simulator's test CA never is.
  void set_test_ca_in_system_store(bool trusted) { test_ca_in_system_store_ = trusted; }
  // The test CA's PEM file, readable by the program.
  std::filesystem::path test_ca_file() const;

  // `command` run in a private mount namespace in which /etc/ssl/certs holds
  // only the test CA (the command must be able to read it), and in a private
  // UTS namespace with the host name set_hostname gave.
  std::vector<std::string> trusting_test_ca(const std::vector<std::string>& command) const;
  // The program's command line with the test's directories.
  std::vector<std::string> program_args(bool once) const;
  // Starts the program (not waiting).
  std::unique_ptr<Process> start_program(bool once, const std::vector<std::string>& extra = {});
  // Runs it to its end; the exit status, or -1 after the time-out (it is then killed).
  int run_program(bool once, std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  // First, so that it goes last: everything below works in it.
  test_support::TempDir temp_{"qls-e2e"};
  const std::filesystem::path dir_ = temp_.path();
  std::filesystem::path trust_dir_;
  std::string hostname_;
  bool test_ca_in_system_store_ = true;
  std::map<std::string, std::string> program_env_;
  int program_stderr_fd_ = -1;
  std::vector<std::string> launcher_;
  std::optional<std::uint64_t> memory_limit_;
  std::unique_ptr<Process> simulator_;
  int api_port_ = 0;
  int control_port_ = 0;
};

// The test certificates of scripts/make-test-certs.sh, made once per test
// process (the simulator's, and those of TLS receivers and clients).
const std::filesystem::path& test_certs_dir();

// Starts a one-shot run of `env`'s program while `receiver` is stopped
// (SIGSTOP), kills the receiver with SIGKILL once the run's first bytes wait
// unread in its receive queue, so that a batch is in flight, and returns the
// run's exit status (nothing when it did not end within a minute). Throws
// std::runtime_error when no byte arrives within 30 s.
std::optional<int> run_while_the_receiver_dies(E2eEnvironment& env,
                                               test_support::RsyslogServer& receiver);

}  // namespace qls::e2e
