// Continuous runs of the built program: orderly stops on SIGTERM, two
// processes on one checkpoints directory, and no record lost when the process
// is killed at any moment.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <thread>

#include "support/e2e_environment.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string job_yaml(const std::string& id, int port, const std::vector<std::string>& types,
                     int per_page = 100) {
  return tcp_job_yaml(id, types, port, per_page) + "      format: json\n      envelope: bare\n";
}

bool no_temporary_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp") != std::string::npos) return false;
  return true;
}

// True when nobody holds an exclusive lock on any lock file of the directory.
bool locks_free(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".lock") continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) return false;
  }
  return true;
}

void expect_orderly_sigterm_stop(E2eEnvironment& env, Process& program) {
  program.signal(SIGTERM);
  const auto status = program.wait_for(30s);
  ASSERT_TRUE(status) << "the program did not stop after SIGTERM";
  EXPECT_EQ(*status, 0);
  const std::string log = env.program_log();
  const auto requested =
      log.find("INFO     quvelalogsync Quvela Log Sync shutdown requested: signal=SIGTERM");
  const auto cancelling = log.find("Continuous synchronization cancellation requested.");
  const auto stopped =
      log.find("INFO     quvelalogsync Quvela Log Sync stopped by signal: signal=SIGTERM");
  ASSERT_NE(requested, std::string::npos) << log;
  ASSERT_NE(cancelling, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(requested, cancelling);
  EXPECT_LT(cancelling, stopped);
  EXPECT_TRUE(no_temporary_files(env.checkpoints_dir()));
  EXPECT_TRUE(locks_free(env.checkpoints_dir()));
}

TEST(SigtermStop, BetweenCycles) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 50);
  Receiver receiver = env.start_receiver();
  env.write_config(job_yaml("steady", receiver.port, {"audit"}));
  auto program = env.start_program(false);
  ASSERT_TRUE(env.wait_for_log("Sync job cycle finished: job_id=steady")) << env.program_log();
  expect_orderly_sigterm_stop(env, *program);
  EXPECT_EQ(receiver.lines().size(), 50u);
}

TEST(SigtermStop, InTheMiddleOfADelivery) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 2000);
  // About 4 KB/s: a 100-record page takes several seconds to drain.
  Receiver receiver = env.start_receiver(4000);
  env.write_config(job_yaml("slow", receiver.port, {"audit"}));
  auto program = env.start_program(false);
  ASSERT_TRUE(eventually([&] { return !receiver.received().empty(); }, 30s));
  expect_orderly_sigterm_stop(env, *program);
  EXPECT_EQ(count_of(env.program_log(), "shutdown requested"), 1u);
}

// A continuous first process that holds the job "shared" (its cycle has
// started) when the test body begins.
class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    env.start_simulator();
    env.add_records("audit", 0, 20);
    receiver = env.start_receiver();
    env.write_config(job_yaml("shared", receiver.port, {"audit"}));
    first = env.start_program(false);
    ASSERT_TRUE(env.wait_for_log("Sync job cycle started: job_id=shared")) << env.program_log();
  }

  E2eEnvironment env;
  Receiver receiver;
  std::unique_ptr<Process> first;
};

TEST_F(TwoProcesses, OneShotSecondFailsWhileTheFirstHoldsTheJob) {
  EXPECT_EQ(env.run_program(true), 1);
  const std::string log = env.program_log();
  EXPECT_THAT(log,
              HasSubstr("One-shot sync job failed: job_id=shared error_type=CheckpointException "
                        "error=Sync job is already running: job_id=shared lock_path="));
  EXPECT_THAT(log,
              HasSubstr("Synchronization failed: Synchronization failed for 1 job(s): shared."));
  expect_orderly_sigterm_stop(env, *first);
}

TEST_F(TwoProcesses, ContinuousSecondRetriesEachIntervalUntilTheFirstStops) {
  auto second = env.start_program(false);
  const std::string failure =
      "ERROR    quvelalogsync.sync.app_runner Sync job checkpoint startup failed: job_id=shared "
      "retry_after_seconds=60 error_type=CheckpointException error=Sync job is already running: "
      "job_id=shared";
  ASSERT_TRUE(env.wait_for_log(failure)) << env.program_log();
  first->signal(SIGTERM);
  ASSERT_TRUE(first->wait_for(30s));
  const std::size_t started_before =
      count_of(env.program_log(), "Sync job cycle started: job_id=shared");
  // The second process takes the job over at its next retry, one interval (60 s) after its failure.
  ASSERT_TRUE(eventually(
      [&] {
        return count_of(env.program_log(), "Sync job cycle started: job_id=shared") >
               started_before;
      },
      90s))
      << env.program_log();
  EXPECT_EQ(count_of(env.program_log(), failure), 1u);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_for(30s), 0);
}

TEST(NoLoss, KilledAtRandomMomentsEveryRecordStillArrives) {
  E2eEnvironment env;
  env.start_simulator();
  const std::vector<std::string> types = {"audit", "authentication"};
  constexpr int RECORDS = 15000;
  constexpr int PER_PAGE = 100;
  for (const auto& t : types) env.add_records(t, 0, RECORDS);
  // A receiver that reads at a bounded pace through a small window, so that
  // deliveries take a while and kills land during them too.
  Receiver receiver = env.start_receiver(5'000'000, 8192);
  env.write_config(job_yaml("durable", receiver.port, types, PER_PAGE));

  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_ms(20, 400);
  int kills = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto program = env.start_program(true);
    const auto status = program->wait_for(std::chrono::milliseconds(delay_ms(rng)));
    if (status) {
      ASSERT_EQ(*status, 0) << env.program_log();
      break;
    }
    program->signal(SIGKILL);
    program->wait_for(10s);
    ++kills;
  }
  // Let the last run finish whatever it was doing.
  ASSERT_EQ(env.run_program(true, 120s), 0) << env.program_log();
  const std::size_t total = static_cast<std::size_t>(RECORDS) * types.size();
  ASSERT_TRUE(eventually([&] { return receiver.lines().size() >= total; }, 30s));
  // Duplicates make the count reach the total early: let the receiver drain
  // what the kernel still holds for it.
  for (std::size_t count = 0; count != receiver.lines().size();) {
    count = receiver.lines().size();
    std::this_thread::sleep_for(1s);
  }

  // A kill during a write leaves a partial line at the receiver; the next run
  // sends that record again on the same line of the receiver's file. So each
  // line ends with one complete record, the last one that starts on it.
  static const std::regex id_re(R"re(\{"id":"(audit|authentication)-(\d+)")re");
  std::map<std::string, int> seen;
  std::size_t partial_lines = 0;
  for (const auto& line : receiver.lines()) {
    std::smatch last;
    std::size_t starts = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), id_re);
         it != std::sregex_iterator(); ++it) {
      last = *it;
      ++starts;
    }
    ASSERT_GT(starts, 0u) << line;
    partial_lines += starts - 1;
    ++seen[last[1].str() + "-" + last[2].str()];
  }
  std::size_t duplicates = 0;
  for (const auto& t : types)
    for (int i = 0; i < RECORDS; ++i) {
      const int n = seen[fmt::format("{}-{:05}", t, i)];
      EXPECT_GE(n, 1) << t << " " << i << " was lost";
      duplicates += static_cast<std::size_t>(n > 1 ? n - 1 : 0);
    }
  // Only a page in flight when a kill came can arrive twice.
  EXPECT_GT(kills, 0);
  EXPECT_LE(duplicates, static_cast<std::size_t>(kills) * PER_PAGE);
  RecordProperty("kills", kills);
  RecordProperty("duplicates", static_cast<int>(duplicates));
  RecordProperty("partial_lines", static_cast<int>(partial_lines));
}

}  // namespace
}  // namespace qls::e2e
