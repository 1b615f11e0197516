/*
 * Builds a complete fleet for end-to-end tests: an etcd cluster, a simulated API, one receiver per
 * job, and named instances of the program that share one config file. The servers come up first,
 * because the config text contains their ports. Tests then start, signal and stop instances by
 * name, and judge the outcome from the keys in etcd, the text the receivers got and the instances'
 * logs. An instance keeps its entry and directory after it ends, so its logs stay readable and the
 * same name can be started again.
 */
#include "support/fleet_environment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qls::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path BINARY_DIR = QLS_BINARY_DIR;

}  // namespace

FleetEnvironment::FleetEnvironment(FleetOptions options) : options_(std::move(options)) {
  etcd_ = std::make_unique<test_support::EtcdCluster>(test_support::EtcdClusterOptions{
      .members = options_.etcd_members, .client_host = options_.host});
  std::vector<std::string> simulator_args;
  if (options_.host != "127.0.0.1") {
    // The simulator's certificate names the address the instances use.
    const fs::path cert = env_.dir() / "api.pem";
    const fs::path key = env_.dir() / "api.key";
    test_support::make_certificate(test_certs_dir() / "ca.pem", test_certs_dir() / "ca.key",
                                   "/CN=localhost", "serverAuth",
                                   "DNS:localhost,IP:127.0.0.1,IP:" + options_.host, cert, key);
    simulator_args = {"--cert",     cert.string(),      "--key",
                      key.string(), "--listen-address", options_.host};
  }
  env_.start_simulator(simulator_args);
  add_records(options_.records);
  if (options_.page_delay_ms > 0)
    env_.control("POST", "/__control/faults/*",
                 fmt::format(R"({{"delay_ms":{},"times":1000000000}})", options_.page_delay_ms));
  // Receiver i belongs to job i; config_text, received_ids and connections all index by that
  // number. The connection log carries the job's id because connections() rebuilds the same path.
  for (int i = 0; i < options_.jobs; ++i)
    receivers_.push_back(
        env_.start_receiver(0, 0,
                            {"--listen-address", options_.host, "--connections-log",
                             (env_.dir() / (job_id(i) + ".connections")).string()}));
  write_config();
}

// An entry may hold no process, since start() makes the slot before the steps that can throw,
// hence the null check.
FleetEnvironment::~FleetEnvironment() {
  // Instances first: they would otherwise see etcd go away under them.
  for (auto& [name, process] : instances_)
    if (process) {
      process->signal(SIGCONT);
      process->signal(SIGKILL);
      process->wait_for(10s);
    }
  instances_.clear();
}

// `records_` counts records per type, not in total: with two types and 100 records so far, adding
// 50 passes 100 and 50 for each type and leaves the count at 150.
void FleetEnvironment::add_records(int count) {
  for (const auto& type : options_.types) env_.add_records(type, records_, count);
  records_ += count;
}

// Padding to two digits keeps the ids in numeric order when sorted as text, as in the maps below,
// up to job 99.
std::string FleetEnvironment::job_id(int job) const { return fmt::format("job-{:02}", job); }

// Deals the types out in turn: with two types, job 3 gets index 3 % 2 = 1, the second one. `types`
// must not be empty, or the remainder divides by zero.
const std::string& FleetEnvironment::job_type(int job) const {
  return options_.types.at(static_cast<std::size_t>(job) % options_.types.size());
}

std::string FleetEnvironment::config_text(const std::string& store_section) const {
  std::string jobs;
  for (int i = 0; i < options_.jobs; ++i)
    jobs += fmt::format(
        "  - id: {}\n    quvela_endpoints:\n      - type: {}\n    per_page: {}\n"
        "    target:\n      hostname: {}\n      port: {}\n      protocol: TCP\n"
        "      format: json\n      envelope: bare\n{}",
        job_id(i), job_type(i), options_.per_page, options_.host, receivers_.at(i).port,
        options_.unsaved_jobs.contains(i) ? "    checkpoint_enabled: false\n" : "");
  // A given section replaces the whole etcd block and must end with a newline, because
  // "sync_jobs:" follows it directly.
  const std::string store =
      !store_section.empty()
          ? store_section
          : fmt::format(
                "checkpoint_store:\n  kind: etcd\n  endpoints: [{}]\n  key_prefix: {}\n"
                "  lease_seconds: {}\n",
                fmt::join(etcd_->client_urls(), ", "), options_.key_prefix, options_.lease_seconds);
  return fmt::format(
      "global:\n  secret_source: env\nquvela:\n  api_server: https://{}:{}\n"
      "  system_token: E2E_QUVELA_SYSTEM_TOKEN\n  secret_key: E2E_QUVELA_SECRET_KEY\n{}"
      "sync_jobs:\n{}",
      options_.host == "127.0.0.1" ? "localhost" : options_.host, env_.api_port(), store, jobs);
}

void FleetEnvironment::write_config(const std::string& store_section) {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // later start() passes its path on.
  std::ofstream(env_.config_file(), std::ios::trunc) << config_text(store_section);
}

fs::path FleetEnvironment::instance_dir(const std::string& name) const { return env_.dir() / name; }

void FleetEnvironment::start(const std::string& name, test_support::NetworkNamespace* ns,
                             const std::vector<std::string>& extra) {
  // Makes an empty slot for a new name. For an instance that has ended, the old process object is
  // replaced, and the new run gets the same directory with its logs and checkpoints.
  auto& slot = instances_[name];
  if (slot && slot->running()) throw std::runtime_error("instance already running: " + name);
  const fs::path dir = instance_dir(name);
  fs::create_directories(dir);
  std::vector<std::string> command = {(BINARY_DIR / "quvela-log-sync").string(),
                                      "--config-file-path",
                                      env_.config_file().string(),
                                      "--logs-dir-path",
                                      (dir / "logs").string(),
                                      "--checkpoints-dir-path",
                                      (dir / "checkpoints").string(),
                                      "--instance-id",
                                      name};
  command.insert(command.end(), extra.begin(), extra.end());
  std::vector<std::string> argv = env_.trusting_test_ca(command);
  // The namespace wrapper goes on last, so it is the outermost command and the wrapped program
  // starts inside it.
  if (ns) argv = ns->wrap(argv);
  slot = std::make_unique<Process>(Process::Options{.argv = argv,
                                                    .env = E2eEnvironment::secrets_env(),
                                                    .stdout_path = dir / "program.out",
                                                    .stderr_path = dir / "program.err",
                                                    .dies_with_parent = true});
}

// Throws std::out_of_range for a name that was never started, as kill, stop and wait do.
void FleetEnvironment::signal(const std::string& name, int sig) {
  if (auto& process = instances_.at(name)) process->signal(sig);
}

void FleetEnvironment::kill(const std::string& name) {
  auto& process = instances_.at(name);
  process->signal(SIGCONT);
  process->signal(SIGKILL);
  process->wait_for(10s);
}

// Nothing stronger follows when the 30 s run out, so the caller can tell a hanging shutdown from a
// finished one. A paused instance has to be continued first, since it cannot act on SIGTERM while
// stopped.
std::optional<int> FleetEnvironment::stop(const std::string& name) {
  auto& process = instances_.at(name);
  process->signal(SIGTERM);
  return process->wait_for(30s);
}

std::optional<int> FleetEnvironment::wait(const std::string& name,
                                          std::chrono::milliseconds timeout) {
  return instances_.at(name)->wait_for(timeout);
}

std::string FleetEnvironment::log_of(const std::string& name) const {
  return read_file(instance_dir(name) / "logs" / "quvela-log-sync.log");
}

// Standard error is added to each log because a failure before the log file is opened shows up
// only there.
std::string FleetEnvironment::logs() const {
  std::string all;
  for (const auto& [name, process] : instances_)
    all += fmt::format("===== {}\n{}{}", name, log_of(name),
                       read_file(instance_dir(name) / "program.err"));
  return all;
}

// Maps the rest of each key to its value: with the prefix "a/", the key "a/holds/job-00" becomes
// "job-00". Since "holds/" is appended directly, `key_prefix` has to bring its own separator. An
// empty map can also mean that no etcd member answered.
std::map<std::string, std::string> FleetEnvironment::holds() const {
  std::map<std::string, std::string> out;
  const std::string prefix = options_.key_prefix + "holds/";
  for (const auto& entry : etcd_->get_prefix(prefix))
    out[entry.key.substr(prefix.size())] = entry.value;
  return out;
}

// An instance that holds nothing has no entry, rather than a zero: job-00 and job-01 held by x and
// job-02 by y give x 2 and y 1.
std::map<std::string, int> FleetEnvironment::loads() const {
  std::map<std::string, int> out;
  for (const auto& [job, holder] : holds()) ++out[holder];
  return out;
}

std::map<std::string, std::string> FleetEnvironment::checkpoints() const {
  std::map<std::string, std::string> out;
  const std::string prefix = options_.key_prefix + "checkpoints/";
  for (const auto& entry : etcd_->get_prefix(prefix))
    out[entry.key.substr(prefix.size())] = entry.value;
  return out;
}

// A kill during a write leaves a partial line at the receiver, and the next
// holder sends that record again on the same line: each line ends with one
// complete record, the last one that starts on it.
std::vector<int> FleetEnvironment::received_ids(int job) const {
  const std::string marker = "{\"id\":\"" + job_type(job) + "-";
  std::vector<int> ids;
  const std::string text = receivers_.at(job).received();
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    // The text may end without a newline; the rest then counts as a line, and line_end + 1 moves
    // past the end and stops the loop.
    if (line_end == std::string::npos) line_end = text.size();
    const std::string_view line(text.data() + line_start, line_end - line_start);
    // Searching from the right finds the record sent again after a partial one: in
    // {"id":"t-1{"id":"t-17"} the second marker wins and gives 17.
    const auto at = line.rfind(marker);
    if (at != std::string_view::npos) {
      int id = 0;
      bool digits = false;
      for (std::size_t i = at + marker.size(); i < line.size() && line[i] >= '0' && line[i] <= '9';
           ++i) {
        id = id * 10 + (line[i] - '0');
        digits = true;
      }
      // A line cut right after the marker has no digits and adds nothing, instead of a false 0.
      // Ids stay in order of arrival with repeats kept, so a test can see records sent twice.
      if (digits) ids.push_back(id);
    }
    line_start = line_end + 1;
  }
  return ids;
}

std::vector<Connection> FleetEnvironment::connections(int job) const {
  std::vector<Connection> out;
  std::istringstream in(read_file(env_.dir() / (job_id(job) + ".connections")));
  long long accepted = 0, closed = 0;
  unsigned long long bytes = 0;
  // Three numbers per connection: accept and close time in microseconds, then bytes. An incomplete
  // last line fails the read and is dropped.
  while (in >> accepted >> closed >> bytes)
    out.push_back(Connection{Clock::time_point(std::chrono::microseconds(accepted)),
                             Clock::time_point(std::chrono::microseconds(closed)), bytes});
  return out;
}

// The pair compares by creation time first and sequence second, so two cursors can be ordered with
// <. "qc118f.2a.77" gives 0x18f = 399 and 0x2a = 42; the third part has to be there but is not
// verified.
std::pair<std::uint64_t, std::uint64_t> cursor_position(const std::string& cursor) {
  // "qc1" HEX(created at) "." HEX(sequence) "." HEX(check)
  const auto dot1 = cursor.find('.');
  // Without a first dot, dot1 + 1 wraps round to 0 and this search finds nothing either, so the
  // check below catches both cases before substr uses the positions.
  const auto dot2 = cursor.find('.', dot1 + 1);
  if (!cursor.starts_with("qc1") || dot1 == std::string::npos || dot2 == std::string::npos)
    throw std::runtime_error("not a simulator cursor: " + cursor);
  return {std::stoull(cursor.substr(3, dot1 - 3), nullptr, 16),
          std::stoull(cursor.substr(dot1 + 1, dot2 - dot1 - 1), nullptr, 16)};
}

}  // namespace qls::e2e
