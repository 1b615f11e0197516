// SIGHUP: a continuous run of the built program takes a new configuration,
// replacing its jobs at their next safe point; an invalid one changes
// nothing; a one-shot run goes on as if no signal had come; and a SIGHUP
// that comes right after the start, before the handler exists, ends nothing.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <map>
#include <regex>
#include <set>

#include "support/e2e_environment.hpp"
#include "utils/fd.hpp"

namespace qls::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string job_yaml(const std::string& id, const std::string& endpoint, int port,
                     const std::string& extra_endpoint_keys = {}) {
  return fmt::format(
      "  - id: {}\n    quvela_endpoints:\n      - type: {}{}\n    per_page: 100\n"
      "    target: {{hostname: 127.0.0.1, port: {}, protocol: TCP}}\n",
      id, endpoint, extra_endpoint_keys, port);
}

// How often each record id arrived, over every given receiver.
std::map<std::string, int> arrivals(const std::vector<const Receiver*>& receivers) {
  static const std::regex id_re(R"re(^\{"id":"([a-z]+-\d+)")re");
  std::map<std::string, int> seen;
  for (const Receiver* receiver : receivers)
    for (const auto& line : receiver->lines()) {
      std::smatch m;
      if (std::regex_search(line, m, id_re)) ++seen[m[1]];
    }
  return seen;
}

std::size_t total(const std::map<std::string, int>& seen, const std::string& type) {
  std::size_t n = 0;
  for (const auto& [id, count] : seen)
    if (id.starts_with(type + "-")) n += static_cast<std::size_t>(count);
  return n;
}

TEST(Reload, JobsAddedChangedAndRemovedAtSafePointsWithoutLossOrRepeat) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 600);
  env.add_records("authentication", 0, 30);
  // About 1 s per page of 100 records: the reload comes while pages are
  // still on their way.
  Receiver slow = env.start_receiver(30'000);
  Receiver fast = env.start_receiver();
  env.write_config(job_yaml("one", "audit", slow.port));
  auto program = env.start_program(false);
  ASSERT_TRUE(eventually([&] { return !slow.received().empty(); }, 30s)) << env.program_log();

  // One changed (moved to the other receiver), two added.
  env.write_config(job_yaml("one", "audit", fast.port) +
                   job_yaml("two", "authentication", fast.port));
  program->signal(SIGHUP);
  ASSERT_TRUE(
      env.wait_for_log("Configuration reloaded: jobs_added=two jobs_removed=- "
                       "jobs_changed=one jobs_unchanged=0"))
      << env.program_log();
  ASSERT_TRUE(eventually(
      [&] {
        const auto seen = arrivals({&slow, &fast});
        return total(seen, "audit") >= 600 && total(seen, "authentication") >= 30;
      },
      60s))
      << env.program_log();
  const auto seen = arrivals({&slow, &fast});
  EXPECT_EQ(seen.size(), 630u);
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  // The old job ended after whole pages; the new one sent the rest.
  const std::size_t slow_lines = slow.lines().size();
  EXPECT_EQ(slow_lines % 100, 0u);
  EXPECT_LT(slow_lines, 600u);
  EXPECT_THAT(env.program_log(),
              HasSubstr("Sync job stops at its next safe point: job_id=one reason=changed"));

  // An invalid file: logged, and the run goes on with what it has.
  env.write_config(job_yaml("one", "audit", fast.port) + "    per_page: 5\n");
  program->signal(SIGHUP);
  ASSERT_TRUE(env.wait_for_log(
      "ERROR    quvelalogsync Configuration reload failed, the running configuration stays: "
      "Invalid configuration: "))
      << env.program_log();
  EXPECT_TRUE(program->running());

  // Two removed; one's endpoints changed, so its checkpoint no longer fits:
  // refused as at start-up.
  env.write_config(job_yaml("one", "audit", fast.port, "\n        filter: admin"));
  program->signal(SIGHUP);
  ASSERT_TRUE(
      env.wait_for_log("Configuration reloaded: jobs_added=- jobs_removed=two "
                       "jobs_changed=one jobs_unchanged=0"))
      << env.program_log();
  ASSERT_TRUE(env.wait_for_log("Sync job removed: job_id=two")) << env.program_log();
  ASSERT_TRUE(env.wait_for_log("Sync job checkpoint startup failed: job_id=one"))
      << env.program_log();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for(30s), 0);
  EXPECT_THAT(env.program_log(), HasSubstr("Quvela Log Sync stopped by signal: signal=SIGTERM"));
  EXPECT_EQ(arrivals({&slow, &fast}), seen);
}

TEST(Reload, OneShotRunIgnoresSighup) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 300);
  Receiver slow = env.start_receiver(30'000);
  env.write_config(job_yaml("one", "audit", slow.port));
  auto program = env.start_program(true);
  ASSERT_TRUE(eventually([&] { return !slow.received().empty(); }, 30s)) << env.program_log();
  program->signal(SIGHUP);
  EXPECT_EQ(program->wait_for(60s), 0) << env.program_log();
  EXPECT_THAT(env.program_log(), HasSubstr("One-shot synchronization finished: sync_jobs=1"));
  EXPECT_THAT(env.program_log(), Not(HasSubstr("reload")));
  EXPECT_EQ(slow.lines().size(), 300u);
}

TEST(Reload, SighupsFromTheFirstMomentsOnNeverEndTheProcess) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 20);
  Receiver receiver = env.start_receiver();
  env.write_config(job_yaml("one", "audit", receiver.port));
  std::filesystem::create_directories(env.logs_dir());
  const std::filesystem::path log_file = env.logs_dir() / "quvela-log-sync.log";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(log_file);
    // The log file's creation is the program's first visible step, long
    // before its signal handlers exist: SIGHUPs come from then on, about every
    // 100 us, until the handler has taken one.
    const utils::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.is_open());
    ASSERT_GE(::inotify_add_watch(watch.get(), env.logs_dir().c_str(), IN_CREATE), 0);
    auto program = env.start_program(false);
    pollfd ready{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "no log file was created";
    int sent = 0;
    while (program->running() &&
           env.program_log().find("Configuration reload requested: signal=SIGHUP") ==
               std::string::npos) {
      program->signal(SIGHUP);
      ++sent;
      ::usleep(100);
    }
    ASSERT_TRUE(program->running()) << "ended after " << sent << " SIGHUPs, status "
                                    << program->wait_for(0s).value_or(-1) << "\n"
                                    << env.program_log();
    // Stopped once its first cycle has ended, so that each round finds the
    // checkpoint of the first.
    ASSERT_TRUE(env.wait_for_log("Sync job cycle finished: job_id=one")) << env.program_log();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_for(30s), 0) << env.program_log();
    EXPECT_THAT(env.program_log(), HasSubstr("Quvela Log Sync stopped by signal: signal=SIGTERM"));
  }
  // Every record arrived; one sent again by a later round is allowed (a stop
  // may come between a delivery and its saved cursor), one skipped is not.
  std::set<std::string> ids;
  for (const auto& line : receiver.lines()) {
    const auto start = line.find("\"id\":\"");
    if (start != std::string::npos)
      ids.insert(line.substr(start + 6, line.find('"', start + 6) - start - 6));
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_LE(receiver.lines().size(), 60u);
}

}  // namespace
}  // namespace qls::e2e
