/*
 * Builds the surroundings of an end-to-end run and starts the program in them. The order of calls
 * matters: start_simulator learns the API port, write_config puts that port into the
 * configuration, and only then can the program be started usefully. Helper processes report their
 * ports through files in the test's directory, and the program's log and checkpoints are read back
 * from there too. The command line is built in layers, with an optional launcher outside, then the
 * namespace wrapper, then the program itself. The remaining functions produce job YAML, sample
 * records and one receiver-crash scenario.
 */
#include "support/e2e_environment.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {

namespace fs = std::filesystem;

namespace {

const fs::path BINARY_DIR = QLS_BINARY_DIR;
const fs::path SOURCE_DIR = QLS_SOURCE_DIR;

const fs::path& certs_dir() { return test_certs_dir(); }

// Waiting for the file also waits for the helper to have come far enough to know its port.
int read_port(const fs::path& file) {
  if (!wait_for_file(file)) throw std::runtime_error("no port file: " + file.string());
  return std::stoi(read_file(file));
}

}  // namespace

const fs::path& test_certs_dir() {
  // Made once for the test program, removed at its end.
  struct Certs {
    test_support::TempDir dir{"qls-e2e-certs"};
    Certs() {
      const std::string cmd =
          fmt::format("bash '{}' '{}' >/dev/null 2>&1",
                      (SOURCE_DIR / "scripts/make-test-certs.sh").string(), dir.path().string());
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    }
  };
  // A local static is initialized once even when several threads arrive together. If the script
  // fails, the exception leaves it uninitialized, so the next call tries again with a new
  // directory.
  static const Certs certs;
  return certs.dir.path();
}

std::vector<std::string> Receiver::lines() const {
  std::vector<std::string> out;
  std::istringstream in(received());
  // A last piece without a newline is returned as a line too, so a record still being written can
  // appear cut short. Empty output gives no lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

E2eEnvironment::E2eEnvironment() {
  trust_dir_ = dir_ / "trust";
  fs::create_directories(trust_dir_);
  // trust_dir_ is later mounted over /etc/ssl/certs, so the CA takes the name of the usual bundle
  // file there.
  fs::copy_file(certs_dir() / "ca.pem", trust_dir_ / "ca-certificates.crt");
}

E2eEnvironment::~E2eEnvironment() { simulator_.reset(); }

int E2eEnvironment::start_simulator(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {(BINARY_DIR / "tools/quvela_api_simulator").string(),
                                   "--cert",
                                   (certs_dir() / "server.pem").string(),
                                   "--key",
                                   (certs_dir() / "server.key").string(),
                                   "--port-file",
                                   (dir_ / "api.port").string(),
                                   "--control-port",
                                   "0",
                                   "--control-port-file",
                                   (dir_ / "control.port").string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // The simulator gets the same two constants that secrets_env gives the program under other
  // names, which is what makes the two sides agree.
  simulator_ = std::make_unique<Process>(Process::Options{
      .argv = argv,
      .env = {{"QLS_SIM_SYSTEM_TOKEN", SYSTEM_TOKEN}, {"QLS_SIM_SECRET_KEY", SECRET_KEY}},
      .stderr_path = dir_ / "simulator.err",
      .dies_with_parent = true});
  api_port_ = read_port(dir_ / "api.port");
  // The control port was passed as 0, so the number actually in use is known only from this file.
  control_port_ = read_port(dir_ / "control.port");
  return api_port_;
}

std::string E2eEnvironment::saved_cursor(const std::string& endpoint_type) const {
  std::error_code ignored;
  // With the error code, a checkpoints directory that does not exist yet gives an empty loop
  // instead of an exception, and the result is "". If several jobs saved a cursor for the type,
  // the first file in directory order wins, and that order is unspecified.
  for (const auto& entry : fs::directory_iterator(checkpoints_dir(), ignored)) {
    if (entry.path().extension() != ".json") continue;
    const auto checkpoint = utils::json::parse(read_file(entry.path()));
    const auto* endpoints = checkpoint.find("endpoints");
    const auto* endpoint = endpoints ? endpoints->find(endpoint_type) : nullptr;
    const auto* cursor = endpoint ? endpoint->find("cursor") : nullptr;
    if (cursor && cursor->is_string()) return cursor->as_string();
  }
  return {};
}

std::string E2eEnvironment::program_log() const {
  const std::string base = "quvela-log-sync.log";
  std::vector<fs::path> dated;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(logs_dir(), ignored)) {
    const std::string name = entry.path().filename().string();
    // The 11 extra characters are a dot and a ten-character date: the base name has 19, so
    // "quvela-log-sync.log.2026-12-01" has 30.
    if (name.size() == base.size() + 11 && name.starts_with(base + "."))
      dated.push_back(entry.path());
  }
  // Directory order is arbitrary. The names differ only in their dates, so with year, month and
  // day in that order, sorting by name sorts by age.
  std::sort(dated.begin(), dated.end());
  std::string log;
  for (const auto& path : dated) log += read_file(path);
  return log + read_file(logs_dir() / base);
}

std::string E2eEnvironment::control(const std::string& method, const std::string& path,
                                    const std::string& body) const {
  const utils::Fd fd = test_support::connect_loopback(control_port_);
  if (!fd.is_open()) throw std::runtime_error("cannot reach the simulator's control port");
  // "Connection: close" asks the simulator to end the connection after its answer, so that reading
  // to the end can finish.
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, body.size(), body);
  test_support::send_all(fd.get(), request);
  const std::string answer = test_support::receive_all(fd.get());
  const auto split = answer.find("\r\n\r\n");
  // The status line is not examined: an error's body is returned like any other, and an answer
  // without a blank line comes back whole.
  return split == std::string::npos ? answer : answer.substr(split + 4);
}

Receiver E2eEnvironment::start_receiver(std::uint64_t bytes_per_second, int receive_buffer,
                                        const std::vector<std::string>& extra_args) {
  // The counter is shared by all environments of the test process. A new name for each receiver
  // keeps outputs apart and keeps read_port from taking the port file of an earlier one.
  static int counter = 0;
  const std::string name = fmt::format("receiver{}", ++counter);
  Receiver r;
  r.output = dir_ / (name + ".out");
  r.stats = dir_ / (name + ".stats");
  std::vector<std::string> argv = {(BINARY_DIR / "tools/tcp_line_receiver").string(),
                                   "--port-file",
                                   (dir_ / (name + ".port")).string(),
                                   "--output",
                                   r.output.string(),
                                   "--stats-file",
                                   r.stats.string()};
  if (bytes_per_second) {
    argv.push_back("--bytes-per-second");
    argv.push_back(std::to_string(bytes_per_second));
  }
  if (receive_buffer) {
    argv.push_back("--receive-buffer");
    argv.push_back(std::to_string(receive_buffer));
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  r.process = std::make_unique<Process>(Process::Options{.argv = argv, .dies_with_parent = true});
  r.port = read_port(dir_ / (name + ".port"));
  return r;
}

void E2eEnvironment::write_config(const std::string& sync_jobs_yaml, const std::string& log_yaml) {
  std::ofstream out(config_file(), std::ios::trunc);
  // The text holds api_port_ as it is now, which is 0 before start_simulator. The stream is closed
  // on return, so a program started afterwards reads the whole file.
  out << config_text(sync_jobs_yaml, log_yaml);
}

std::string E2eEnvironment::config_text(const std::string& sync_jobs_yaml,
                                        const std::string& log_yaml) const {
  // log_yaml lands at the top level before "global:", so it must end with a newline when not
  // empty. The secrets appear as variable names, which must match the keys in secrets_env.
  return fmt::format(
      "{}global:\n  secret_source: env\nquvela:\n  api_server: https://localhost:{}\n"
      "  system_token: E2E_QUVELA_SYSTEM_TOKEN\n  secret_key: E2E_QUVELA_SECRET_KEY\n"
      "sync_jobs:\n{}",
      log_yaml, api_port_, sync_jobs_yaml);
}

std::map<std::string, std::string> E2eEnvironment::secrets_env() {
  return {{"E2E_QUVELA_SYSTEM_TOKEN", SYSTEM_TOKEN}, {"E2E_QUVELA_SECRET_KEY", SECRET_KEY}};
}

std::filesystem::path E2eEnvironment::test_ca_file() const { return certs_dir() / "ca.pem"; }

std::vector<std::string> E2eEnvironment::trusting_test_ca(
    const std::vector<std::string>& command) const {
  // In sh -c, "_" becomes $0 and the trust directory $1, so after the shift "$@" is exactly the
  // command. The && keeps the command from running against the machine's own store if the mount
  // fails, and exec lets it take over the shell's process, so signals reach it directly. Mounting
  // needs the privilege to do so.
  std::vector<std::string> argv = {"unshare",
                                   "-m",
                                   "sh",
                                   "-c",
                                   "mount --bind \"$1\" /etc/ssl/certs && shift && exec \"$@\"",
                                   "_",
                                   trust_dir_.string()};
  // The -u gives the command its own UTS namespace, so the new name does not leak to the machine.
  // The name is $2 here, hence the shift by 2.
  if (!hostname_.empty()) {
    argv = {"unshare",
            "-m",
            "-u",
            "sh",
            "-c",
            "mount --bind \"$1\" /etc/ssl/certs && hostname \"$2\" && shift 2 && exec \"$@\"",
            "_",
            trust_dir_.string(),
            hostname_};
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> E2eEnvironment::program_args(bool once) const {
  const std::vector<std::string> command = {(BINARY_DIR / "quvela-log-sync").string(),
                                            "--config-file-path",
                                            config_file().string(),
                                            "--logs-dir-path",
                                            logs_dir().string(),
                                            "--checkpoints-dir-path",
                                            checkpoints_dir().string()};
  std::vector<std::string> argv = test_ca_in_system_store_ ? trusting_test_ca(command) : command;
  // The launcher goes in front of the unshare wrapper, so it runs outside the private namespaces.
  // Whatever is appended at the end, "--once" here or the extra arguments of start_program,
  // reaches the program.
  argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
  if (once) argv.push_back("--once");
  return argv;
}

std::unique_ptr<Process> E2eEnvironment::start_program(bool once,
                                                       const std::vector<std::string>& extra) {
  auto argv = program_args(once);
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process::Options options{.argv = argv,
                           .env = secrets_env(),
                           .stdout_path = dir_ / "program.out",
                           .stderr_path = dir_ / "program.err",
                           .stderr_fd = program_stderr_fd_};
  // Applied after the secrets, so a test can replace one of them, for example with a wrong token.
  for (const auto& [name, value] : program_env_) options.env[name] = value;
  if (memory_limit_) {
#if defined(__SANITIZE_ADDRESS__)
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already in the test's own environment are kept, joined by a colon. The limit is
    // given in MiB: 268435456 >> 20 is 256. This assignment replaces any ASAN_OPTIONS given
    // through set_program_env.
    options.env["ASAN_OPTIONS"] = fmt::format("{}{}hard_rss_limit_mb={}", asan ? asan : "",
                                              asan && *asan ? ":" : "", *memory_limit_ >> 20);
#else
    options.address_space_limit = *memory_limit_;
#endif
  }
  return std::make_unique<Process>(options);
}

int E2eEnvironment::run_program(bool once, std::chrono::seconds timeout) {
  auto p = start_program(once);
  const auto status = p->wait_for(timeout);
  return status ? *status : -1;
}

std::string tcp_job_yaml(const std::string& id, const std::vector<std::string>& endpoint_types,
                         int port, std::optional<int> per_page) {
  std::string out = fmt::format("  - id: {}\n    quvela_endpoints:\n", id);
  for (const auto& type : endpoint_types) out += "      - type: " + type + "\n";
  if (per_page) out += fmt::format("    per_page: {}\n", *per_page);
  out += fmt::format(
      "    target:\n      hostname: 127.0.0.1\n      port: {}\n      protocol: TCP\n", port);
  return out;
}

std::string make_records(const std::string& type, int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const int seconds = i;  // one record per second from a fixed recent day
    // Doubled braces are fmt's escape for literal ones, and the newline stands in an ordinary
    // literal because a raw one would keep the backslash. For i = 3661 the time is 01:01:01.661,
    // the address ends in 161, and the status is "denied", as 3661 is 7 * 523. Times increase only
    // up to i = 86399; at 86400 the clock starts again at 00:00:00 of the same day.
    out += fmt::format(
        R"({{"id":"{}-{:05}","createdAt":"2026-12-01T{:02}:{:02}:{:02}.{:03}Z","event":"User.Update",)"
        R"("activity":"User updated","status":"{}","actor":{{"id":"{}","type":"administrator","name":"Sécurité {}"}},)"
        R"("user":{{"name":"usér{}@example.com"}},"location":{{"ip":"10.0.0.{}"}}}})"
        "\n",
        type, i, (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60, i % 1000,
        i % 7 == 0 ? "denied" : "allowed", i, i, i, i % 250);
  }
  return out;
}

std::optional<int> run_while_the_receiver_dies(E2eEnvironment& env,
                                               test_support::RsyslogServer& receiver) {
  // Stopped before the program starts, the receiver cannot read anything, yet the kernel still
  // completes connections to its listening socket and queues the bytes.
  receiver.signal(SIGSTOP);
  auto program = env.start_program(true);
  if (!eventually([&] { return test_support::receive_queue_on_port(receiver.port()).bytes > 0; },
                  std::chrono::seconds(30)))
    throw std::runtime_error("no byte reached the stopped receiver");
  // SIGKILL also ends a stopped process, so the receiver gets no chance to read what is queued.
  receiver.kill_now();
  return program->wait_for(std::chrono::seconds(60));
}

}  // namespace qls::e2e
