// Instances of the built program sharing one configuration through a real
// etcd cluster: jobs spread, one instance at a time per job, failover after
// SIGKILL and SIGSTOP, the etcd leader lost, quorum lost and back, an
// instance cut off from etcd in a network namespace, the import of a
// checkpoint file and a foreign checkpoint refused. Every record is
// accounted for at the receivers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/fleet_environment.hpp"
#include "support/rsyslog_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

bool fleet_available() { return test_support::etcd_available(); }

// Every record of the job arrived, none was skipped: in arrival order each id
// is at most one past the highest before it (a page sent again goes back,
// never forward past a gap). Returns the number of records that came twice.
int expect_every_record_in_order(const FleetEnvironment& f, int job) {
  const std::vector<int> ids = f.received_ids(job);
  int highest = -1;
  std::set<int> seen;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_LE(ids[i], highest + 1) << f.job_id(job) << " skipped records before line " << i;
    highest = std::max(highest, ids[i]);
    seen.insert(ids[i]);
  }
  EXPECT_EQ(static_cast<int>(seen.size()), f.records()) << f.job_id(job);
  EXPECT_EQ(highest, f.records() - 1) << f.job_id(job);
  return static_cast<int>(ids.size() - seen.size());
}

bool all_delivered(const FleetEnvironment& f) {
  for (int job = 0; job < f.options().jobs; ++job) {
    const auto ids = f.received_ids(job);
    if (std::set<int>(ids.begin(), ids.end()).size() < static_cast<std::size_t>(f.records()))
      return false;
  }
  return true;
}

// Pairs of connections of the job's receiver that were open at once.
int overlapping_connections(const FleetEnvironment& f, int job) {
  auto connections = f.connections(job);
  std::sort(connections.begin(), connections.end(),
            [](const Connection& a, const Connection& b) { return a.accepted < b.accepted; });
  int overlaps = 0;
  for (std::size_t i = 1; i < connections.size(); ++i)
    if (connections[i].accepted < connections[i - 1].closed) ++overlaps;
  return overlaps;
}

// The first connection of the job's receiver accepted after `since`.
std::optional<Clock::time_point> first_connection_after(const FleetEnvironment& f, int job,
                                                        Clock::time_point since) {
  std::optional<Clock::time_point> first;
  for (const auto& c : f.connections(job))
    if (c.accepted > since && (!first || c.accepted < *first)) first = c.accepted;
  return first;
}

bool balanced(const FleetEnvironment& f, const std::vector<std::string>& instances, int each) {
  const auto holds = f.holds();
  if (holds.size() != static_cast<std::size_t>(f.options().jobs)) return false;
  const auto loads = f.loads();
  for (const auto& name : instances)
    if (!loads.contains(name) || loads.at(name) != each) return false;
  return true;
}

// Samples every job's checkpoint in etcd while the test runs and notes any
// cursor that went back.
class CheckpointWatch {
 public:
  explicit CheckpointWatch(const FleetEnvironment& f) : f_(f), thread_([this] { run(); }) {}
  ~CheckpointWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> backward_moves() const {
    std::lock_guard lock(mutex_);
    return backward_;
  }
  std::size_t samples() const { return samples_; }

 private:
  void run() {
    while (!stop_) {
      for (const auto& [job, bytes] : f_.checkpoints()) {
        utils::json::Value checkpoint;
        try {
          checkpoint = utils::json::parse(bytes);
        } catch (const utils::json::JsonParseError&) {
          std::lock_guard lock(mutex_);
          backward_.push_back(job + " unreadable: " + bytes);
          continue;
        }
        const auto* endpoints = checkpoint.find("endpoints");
        if (!endpoints || !endpoints->is_object()) continue;
        for (const auto& [type, entry] : endpoints->as_object()) {
          const auto* cursor = entry.find("cursor");
          if (!cursor || !cursor->is_string()) continue;
          const auto position = cursor_position(cursor->as_string());
          auto& last = last_[job + "/" + type];
          std::lock_guard lock(mutex_);
          if (position < last) backward_.push_back(job + " " + type + " " + cursor->as_string());
          last = std::max(last, position);
        }
      }
      ++samples_;
      std::this_thread::sleep_for(200ms);
    }
  }

  const FleetEnvironment& f_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> last_;
  mutable std::mutex mutex_;
  std::vector<std::string> backward_;
  std::atomic<std::size_t> samples_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Three instances on a three-member cluster: 4/4/4, SIGKILLs at random
// moments, the leader killed, two members killed and brought back.
TEST(Fleet, SpreadsJobsFailsOverAndLosesNothingThroughInstanceAndEtcdFaults) {
  if (!fleet_available()) GTEST_SKIP() << "etcd is not installed";
  FleetEnvironment f(
      {.etcd_members = 3, .jobs = 12, .lease_seconds = 3, .records = 2400, .page_delay_ms = 800});
  CheckpointWatch watch(f);
  const std::vector<std::string> names = {"inst-a", "inst-b", "inst-c"};
  for (const auto& name : names) f.start(name);
  ASSERT_TRUE(eventually([&] { return balanced(f, names, 4); }, 20s)) << f.logs();

  std::mt19937 rng(20270102);
  const auto lease = std::chrono::seconds(f.options().lease_seconds);
  for (const std::string victim : {"inst-b", "inst-a"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(200, 1500)(rng)));  // a random moment
    std::vector<int> its_jobs;
    for (const auto& [job, holder] : f.holds())
      if (holder == victim) its_jobs.push_back(std::stoi(job.substr(4)));
    ASSERT_FALSE(its_jobs.empty());
    const auto killed = Clock::now();
    f.kill(victim);
    for (int job : its_jobs) {
      ASSERT_TRUE(eventually([&] { return first_connection_after(f, job, killed).has_value(); },
                             lease + 8s))
          << f.job_id(job) << " did not go on\n"
          << f.logs();
      EXPECT_LE(*first_connection_after(f, job, killed) - killed, lease + 5s) << f.job_id(job);
      EXPECT_NE(f.holds()[f.job_id(job)], victim);
    }
    f.start(victim);
    ASSERT_TRUE(eventually([&] { return balanced(f, names, 4); }, 25s)) << f.logs();
  }

  // The leader goes: members elect another, delivery goes on.
  const int leader = f.etcd().wait_for_leader().value();
  const auto leader_killed = Clock::now();
  f.etcd().kill(leader);
  for (int job = 0; job < f.options().jobs; ++job)
    EXPECT_TRUE(eventually(
        [&] { return first_connection_after(f, job, leader_killed + 1s).has_value(); }, 10s))
        << f.job_id(job);
  f.etcd().start(leader);
  ASSERT_TRUE(f.etcd().wait_healthy(leader)) << f.etcd().diagnostics();

  // Two of three go: no quorum, every job pauses once its lease deadline
  // passed; one comes back, the jobs go on.
  const int first_down = (leader + 1) % 3, second_down = (leader + 2) % 3;
  const auto quorum_lost = Clock::now();
  f.etcd().kill(first_down);
  f.etcd().kill(second_down);
  std::this_thread::sleep_for(lease + 4s);  // a pause is shown by what does not happen
  const auto back = Clock::now();
  for (int job = 0; job < f.options().jobs; ++job)
    EXPECT_FALSE(first_connection_after(f, job, quorum_lost + lease + 1s).has_value())
        << f.job_id(job) << " sent without quorum";
  // Records that came meanwhile: each job takes them up again.
  f.add_records(200);
  f.etcd().start(first_down);
  for (int job = 0; job < f.options().jobs; ++job)
    EXPECT_TRUE(eventually([&] { return first_connection_after(f, job, back).has_value(); }, 15s))
        << f.job_id(job) << " did not resume\n"
        << f.logs();
  f.etcd().start(second_down);

  ASSERT_TRUE(eventually([&] { return all_delivered(f); }, 120s, 500ms)) << f.logs();
  int duplicates = 0;
  for (int job = 0; job < f.options().jobs; ++job) {
    duplicates += expect_every_record_in_order(f, job);
    EXPECT_EQ(overlapping_connections(f, job), 0) << f.job_id(job) << " had two senders at once";
  }
  EXPECT_THAT(watch.backward_moves(), ::testing::IsEmpty());
  EXPECT_GT(watch.samples(), 10u);
  const std::string logs = f.logs();
  EXPECT_THAT(logs, HasSubstr("Quvela Log Sync started: version="));
  EXPECT_THAT(logs, HasSubstr(" instance=inst-a"));
  EXPECT_THAT(logs, HasSubstr("Sync job hold handed over: "));
  EXPECT_THAT(logs, HasSubstr("etcd unavailable, no job runs without its hold: "));
  EXPECT_THAT(logs, HasSubstr("etcd available again: "));
  RecordProperty("duplicates", duplicates);
}

// Connections to the local `port` whose peer has ended its side while our
// side has not closed yet (CLOSE_WAIT): a batch fully sent and acknowledged,
// waiting for a stopped receiver to read its end.
std::size_t waiting_connections(int port) {
  std::size_t count = 0;
  std::istringstream in(read_file("/proc/net/tcp"));
  std::string line, slot, local, remote, state;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && state == "08" &&
        std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      ++count;
  }
  return count;
}

// A holder stopped longer than its lease, its last batch sent and
// acknowledged but not yet answered by its (stopped) receiver: another
// instance takes the job and delivers; on SIGCONT the stopped holder ends
// that batch, its save is refused and it sends nothing more: only that
// batch arrives twice.
TEST(Fleet, AHolderStoppedPastItsLeaseHasItsSaveRefusedAndStops) {
  if (!fleet_available()) GTEST_SKIP() << "etcd is not installed";
  FleetEnvironment f({.etcd_members = 1,
                      .jobs = 2,
                      .lease_seconds = 3,
                      .types = {"audit"},
                      .records = 3000,
                      .page_delay_ms = 300});
  CheckpointWatch watch(f);
  const std::vector<std::string> names = {"inst-a", "inst-b"};
  for (const auto& name : names) f.start(name);
  ASSERT_TRUE(eventually([&] { return balanced(f, names, 1); }, 20s)) << f.logs();
  const std::string stopped = f.holds().at("job-00");
  const std::string other = stopped == "inst-a" ? "inst-b" : "inst-a";
  const Receiver& receiver = f.receiver(0);

  receiver.process->signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return waiting_connections(receiver.port) == 1; }, 10s));
  f.signal(stopped, SIGSTOP);
  const auto paused = Clock::now();
  ASSERT_TRUE(eventually([&] { return f.holds()["job-00"] == other; }, 10s)) << f.logs();
  ASSERT_TRUE(eventually([&] { return waiting_connections(receiver.port) == 2; }, 10s));
  receiver.process->signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return first_connection_after(f, 0, paused).has_value(); }, 10s));
  const std::string before = f.log_of(stopped);
  f.signal(stopped, SIGCONT);
  ASSERT_TRUE(eventually(
      [&] {
        return f.log_of(stopped).find("Sync job stopped, its hold is lost: job_id=job-00") !=
               std::string::npos;
      },
      10s))
      << f.logs();

  ASSERT_TRUE(eventually([&] { return all_delivered(f); }, 90s, 500ms)) << f.logs();
  // From SIGCONT until it took the job again (the fleet may give it back).
  std::string after = f.log_of(stopped).substr(before.size());
  after = after.substr(0, after.find("Sync job hold taken: job_id=job-00"));
  EXPECT_THAT(after, HasSubstr(fmt::format(
                         "Checkpoint save refused by etcd, the job is no longer held by this "
                         "instance: job_id=job-00 instance={} holder={}",
                         stopped, other)));
  EXPECT_LE(e2e::count_of(after, "Consumed Quvela log batch: job_id=job-00"), 1u) << after;
  EXPECT_EQ(e2e::count_of(after, "Saved Quvela log checkpoint: job_id=job-00"), 0u) << after;
  EXPECT_LE(expect_every_record_in_order(f, 0), f.options().per_page);
  expect_every_record_in_order(f, 1);
  EXPECT_THAT(watch.backward_moves(), ::testing::IsEmpty());
  EXPECT_EQ(overlapping_connections(f, 1), 0);
}

// One of three instances in a network namespace of its own, its path to etcd
// cut with nftables: it stops its jobs by its lease deadline, the others take
// them; once the path is back it joins again and the jobs spread again.
TEST(Fleet, AnInstanceCutOffFromEtcdStopsByItsDeadlineAndRejoins) {
  if (!fleet_available()) GTEST_SKIP() << "etcd is not installed";
  if (!test_support::network_namespaces_available()) GTEST_SKIP() << "needs root, ip and nft";
  test_support::NetworkNamespace ns;
  FleetEnvironment f({.etcd_members = 1,
                      .jobs = 6,
                      .lease_seconds = 3,
                      .records = 2500,
                      .page_delay_ms = 500,
                      .host = ns.host_address()});
  const std::vector<std::string> names = {"inst-a", "inst-b", "inst-cut"};
  f.start("inst-a");
  f.start("inst-b");
  f.start("inst-cut", &ns);
  ASSERT_TRUE(eventually([&] { return balanced(f, names, 2); }, 25s)) << f.logs();
  std::vector<std::string> its_jobs;
  for (const auto& [job, holder] : f.holds())
    if (holder == "inst-cut") its_jobs.push_back(job);

  const auto cut = Clock::now();
  ns.cut({f.etcd().client_port(0)});
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = f.log_of("inst-cut");
        for (const auto& job : its_jobs)
          if (log.find("Sync job hold lost: job_id=" + job + " instance=inst-cut") ==
              std::string::npos)
            return false;
        return true;
      },
      10s))
      << f.logs();
  // By the lease deadline (the lease of 3 s, less the margin): before etcd
  // could have given the jobs to anyone else.
  EXPECT_LE(Clock::now() - cut, std::chrono::seconds(f.options().lease_seconds) + 500ms);
  const std::string log_at_stop = f.log_of("inst-cut");
  EXPECT_THAT(log_at_stop, HasSubstr("reason=keepalive_deadline"));
  ASSERT_TRUE(eventually([&] { return balanced(f, {"inst-a", "inst-b"}, 3); }, 15s)) << f.logs();
  for (const auto& job : its_jobs) {
    const int index = std::stoi(job.substr(4));
    EXPECT_TRUE(
        eventually([&] { return first_connection_after(f, index, cut + 3s).has_value(); }, 10s))
        << job;
  }

  ns.restore();
  ASSERT_TRUE(eventually([&] { return balanced(f, names, 2); }, 30s)) << f.logs();
  const std::string rejoined = f.log_of("inst-cut").substr(log_at_stop.size());
  EXPECT_THAT(rejoined, HasSubstr("Fleet member registered in etcd: instance=inst-cut"));
  // Nothing was sent by the cut-off instance between its stop and its return.
  const auto held_again = rejoined.find("Sync job hold taken: ");
  EXPECT_THAT(rejoined.substr(0, held_again), Not(HasSubstr("Consumed Quvela log batch")));

  ASSERT_TRUE(eventually([&] { return all_delivered(f); }, 90s, 500ms)) << f.logs();
  for (int job = 0; job < f.options().jobs; ++job) {
    expect_every_record_in_order(f, job);
    EXPECT_EQ(overlapping_connections(f, job), 0) << f.job_id(job);
  }
}

// A single instance moving from the checkpoints directory to etcd: a file
// checkpoint imported once, a checkpoint in etcd of other job settings
// refused as a file is, a job without checkpointing held all the same; and
// --validate and --test-connections with the section.
TEST(Fleet, MovingToEtcdImportsAFileCheckpointOnceAndRefusesAForeignOne) {
  if (!fleet_available()) GTEST_SKIP() << "etcd is not installed";
  FleetEnvironment f({.etcd_members = 1,
                      .jobs = 3,
                      .types = {"audit", "authentication", "phone"},
                      .records = 150,
                      .unsaved_jobs = {2}});
  // First as a single service with checkpoint files.
  f.write_config("checkpoint_store:\n  kind: files\n");
  f.start("solo", nullptr, {"--once"});
  ASSERT_EQ(f.wait("solo").value_or(-1), 0) << f.logs();
  EXPECT_THAT(f.log_of("solo"), HasSubstr("Quvela Log Sync started: version=1.1.0\n"));
  ASSERT_EQ(f.received_ids(0).size(), 150u);

  // Then in etcd, where job-01 already has a checkpoint of other settings.
  f.env().add_records("audit", 150, 50);
  f.env().add_records("authentication", 150, 50);
  const std::string foreign = "{\n  \"job_id\": \"job-01\",\n  \"job_fingerprint\": \"" +
                              std::string(64, '0') + "\",\n  \"endpoints\": {}\n}\n";
  f.etcd().etcdctl({"put", "fleet/checkpoints/job-01", foreign});
  f.write_config();
  f.start("solo", nullptr, {"--once"});
  EXPECT_EQ(f.wait("solo").value_or(-1), 1) << f.logs();
  const std::string log = f.log_of("solo");
  EXPECT_THAT(log, HasSubstr("Quvela Log Sync started: version=1.1.0 instance=solo\n"));
  EXPECT_THAT(log, HasSubstr("Checkpoint file imported into etcd: job_id=job-00 instance=solo"));
  EXPECT_THAT(log,
              HasSubstr("One-shot sync job failed: job_id=job-01 error_type=CheckpointException "
                        "error=Checkpoint is incompatible with current sync job configuration: "
                        "job_id=job-01."));
  const auto ids = f.received_ids(0);
  ASSERT_EQ(ids.size(), 200u);  // not everything again: only what came after the file's cursor
  EXPECT_EQ(ids[150], 150);
  EXPECT_EQ(f.received_ids(1).size(), 150u);
  EXPECT_EQ(f.checkpoints().at("job-01"), foreign);
  // Without checkpointing the job is held all the same, and saves nothing.
  EXPECT_THAT(log, HasSubstr("Sync job hold taken: job_id=job-02 instance=solo"));
  EXPECT_FALSE(f.checkpoints().contains("job-02"));

  // Once only: the next run reads etcd.
  f.start("solo", nullptr, {"--once"});
  (void)f.wait("solo");
  EXPECT_EQ(e2e::count_of(f.log_of("solo"), "Checkpoint file imported into etcd: job_id=job-00"),
            1u);
  EXPECT_EQ(f.received_ids(0).size(), 200u);

  // --validate reads no network; --test-connections probes each endpoint.
  f.write_config(
      fmt::format("checkpoint_store:\n  kind: etcd\n  endpoints: [{}, 'http://127.0.0.1:{}']\n"
                  "  key_prefix: fleet/\n  lease_seconds: 3\n",
                  f.etcd().client_url(0), test_support::free_loopback_port()));
  f.start("check", nullptr, {"--validate"});
  EXPECT_EQ(f.wait("check").value_or(-1), 0);
  EXPECT_THAT(read_file(f.instance_dir("check") / "program.out"),
              HasSubstr("Configuration is valid: sync_jobs=3"));
  f.start("check", nullptr, {"--test-connections"});
  EXPECT_EQ(f.wait("check").value_or(-1), 1);
  const std::string probes = read_file(f.instance_dir("check") / "program.out");
  EXPECT_THAT(
      probes,
      HasSubstr("Connection test: checkpoint_store endpoint=" + f.etcd().client_url(0) + ": OK"));
  EXPECT_THAT(probes, HasSubstr("Connection test: checkpoint_store endpoint=http://127.0.0.1:"));
  EXPECT_THAT(probes, HasSubstr(": FAILED "));
  EXPECT_THAT(probes, HasSubstr("Cannot read keys under the prefix 'fleet/'"));
  EXPECT_THAT(probes, HasSubstr("connect_error"));
}

// --instance-id takes a name that fits etcd keys, log lines and metric labels;
// anything else is a usage error before anything else happens.
TEST(Fleet, AnInstanceIdOutsideItsCharactersIsAUsageError) {
  test_support::TempDir dir("qls-fleet-usage");
  for (const std::string id : {std::string("host a"), std::string(129, 'a'), std::string("h/1")}) {
    Process program(
        {.argv = {(std::filesystem::path(QLS_BINARY_DIR) / "quvela-log-sync").string(),
                  "--logs-dir-path", (dir.path() / "logs").string(), "--instance-id", id},
         .stderr_path = dir.path() / "err"});
    EXPECT_EQ(program.wait_for(30s), 2) << id;
    const std::string err = read_file(dir.path() / "err");
    EXPECT_THAT(err, ::testing::StartsWith("usage: quvela-log-sync [-h]"));
    EXPECT_THAT(err, ::testing::EndsWith(
                         "quvela-log-sync: error: argument --instance-id: at most 128 letters, "
                         "digits, '.', '_', ':' or '-' expected\n"));
    std::filesystem::remove(dir.path() / "err");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs")) << id;
  }
}

}  // namespace
}  // namespace qls::e2e
