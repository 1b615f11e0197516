// The world of a fleet test: a real etcd cluster, the Admin API simulator,
// one paced receiver per job (each logging its connections), one
// configuration file with a checkpoint_store section for etcd, and instances
// of the built program, each with its own log and checkpoints folders (and,
// for one cut off from etcd, its own network namespace). What the receivers
// got is read back as records per endpoint type.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/e2e_environment.hpp"
#include "support/etcd_cluster.hpp"
#include "support/network_namespace.hpp"

namespace qls::e2e {

using Clock = std::chrono::steady_clock;

struct FleetOptions {
  int etcd_members = 3;
  int jobs = 12;
  int lease_seconds = 3;
  // Job i reads endpoint type types[i % types.size()], each type holding
  // `records` records.
  std::vector<std::string> types = {"audit", "authentication", "activity", "phone"};
  int records = 400;
  int per_page = 100;
  // How long the simulator takes for every page: it keeps the jobs busy for
  // a while with receivers that take each batch at once.
  int page_delay_ms = 0;
  // Servers listen here (the etcd members' client ports, the simulator's API
  // port and the receivers): a namespace's host end for a test that cuts an
  // instance off; the loopback address otherwise.
  std::string host = "127.0.0.1";
  std::string key_prefix = "fleet/";
  // Jobs (by index) with checkpoint_enabled: false.
  std::set<int> unsaved_jobs;
};

// One receiver's connections, from its connections log.
struct Connection {
  Clock::time_point accepted;
  Clock::time_point closed;
  std::uint64_t bytes = 0;
};

class FleetEnvironment {
 public:
  // Starts the cluster, the simulator (with the records) and the receivers,
  // and writes the configuration. Throws std::runtime_error.
  explicit FleetEnvironment(FleetOptions options);
  ~FleetEnvironment();

  const FleetOptions& options() const noexcept { return options_; }
  E2eEnvironment& env() noexcept { return env_; }
  test_support::EtcdCluster& etcd() noexcept { return *etcd_; }
  std::string job_id(int job) const;
  const std::string& job_type(int job) const;
  const Receiver& receiver(int job) const { return receivers_.at(job); }
  // Appends `count` records to every endpoint type.
  void add_records(int count);
  // How many records each endpoint type holds now.
  int records() const noexcept { return records_; }

  // The configuration text (its sync_jobs from job_yaml, `store_section` as
  // the checkpoint_store section: the etcd one when empty).
  std::string config_text(const std::string& store_section = {}) const;
  void write_config(const std::string& store_section = {});

  // Starts an instance (--instance-id `name`), in `ns` when given, with
  // `extra` arguments; replaces an ended instance of that name, keeping its
  // folders.
  void start(const std::string& name, test_support::NetworkNamespace* ns = nullptr,
             const std::vector<std::string>& extra = {});
  void signal(const std::string& name, int sig);
  // SIGKILL and reap.
  void kill(const std::string& name);
  // SIGTERM; the exit status (absent after 30 s).
  std::optional<int> stop(const std::string& name);
  // Waits for the instance's own end; its exit status (absent after the time-out).
  std::optional<int> wait(const std::string& name,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::filesystem::path instance_dir(const std::string& name) const;
  std::string log_of(const std::string& name) const;
  // Every instance's log, for failure messages.
  std::string logs() const;

  // Job id -> the instance holding it, as etcd says now.
  std::map<std::string, std::string> holds() const;
  // Instance -> how many jobs it holds.
  std::map<std::string, int> loads() const;
  // Job id -> its checkpoint's bytes in etcd.
  std::map<std::string, std::string> checkpoints() const;

  // The ids of the job's records in the order they arrived (see the .cpp for
  // how a partial line counts), and its receiver's connections.
  std::vector<int> received_ids(int job) const;
  std::vector<Connection> connections(int job) const;

 private:
  FleetOptions options_;
  E2eEnvironment env_;
  std::unique_ptr<test_support::EtcdCluster> etcd_;
  std::vector<Receiver> receivers_;
  int records_ = 0;
  std::map<std::string, std::unique_ptr<Process>> instances_;
};

// A cursor of the simulator as (created at, sequence): cursors of one
// endpoint type compare in the order of the records they follow.
std::pair<std::uint64_t, std::uint64_t> cursor_position(const std::string& cursor);

}  // namespace qls::e2e
