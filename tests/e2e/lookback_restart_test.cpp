// A job whose from_datetime has aged past the Admin API's lookback while one
// of its endpoints (a filter that matches nothing) never delivered, so never
// saved a cursor: the built program restarted over the job's checkpoint goes
// on, that endpoint starting from the oldest time the Admin API keeps, with a
// WARNING; the checkpoint file stays byte for byte what it was.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "checkpoint/checkpoint_model.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "config/config_loader.hpp"
#include "support/e2e_environment.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// `days` days before now as from_datetime is written (local time), or as a
// record's createdAt (UTC).
std::string days_ago(int days, bool utc) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%S.000Z" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string job_yaml(const std::string& from, int port) {
  return fmt::format(R"(  - id: aged
    quvela_endpoints:
      - type: activity
      - type: authentication
        filter: never-matches
{}    target:
      hostname: 127.0.0.1
      port: {}
      protocol: TCP
)",
                     from.empty() ? "" : "    from_datetime: \"" + from + "\"\n", port);
}

TEST(LookbackRestart, AQuietEndpointOfAJobThatRanStartsAtItsWindowWithAWarning) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("activity", 0, 20);
  Receiver receiver = env.start_receiver();

  // The job ran while its from_datetime was within both windows: its
  // checkpoint holds the cursor of activity only. Made here from the cursor
  // of a run, under the job's present settings.
  env.write_config(job_yaml("", receiver.port));
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  const std::string activity_cursor = env.saved_cursor("activity");
  ASSERT_FALSE(activity_cursor.empty());
  fs::remove_all(env.checkpoints_dir());
  // A record the filter matches, older than the Admin API keeps (the
  // simulator keeps it): never asked for.
  env.control(
      "POST", "/__control/records/authentication",
      fmt::format(R"({{"id":"authentication-old","createdAt":"{}","event":"never-matches"}})"
                  "\n",
                  days_ago(250, true)));
  const std::string from = days_ago(200, false);
  env.write_config(job_yaml(from, receiver.port));
  for (const auto& [name, value] : E2eEnvironment::secrets_env())
    ::setenv(name.c_str(), value.c_str(), 1);
  const config::Config config =
      config::load_config_from_yaml_text(read_file(env.config_file()), "config.yaml");
  checkpoint::FileCheckpointStorage storage(env.checkpoints_dir());
  storage.save_job_checkpoint(checkpoint::JobCheckpoint(
      "aged", checkpoint::build_job_fingerprint(config.sync_jobs[0], *config.quvela),
      {{"activity", checkpoint::EndpointCheckpoint(activity_cursor)}}));
  const fs::path checkpoint_file = storage.checkpoint_file_path("aged");
  const std::string checkpoint_bytes = read_file(checkpoint_file);
  const std::string warning_start = fmt::format(
      "Sync job from_datetime is older than the allowed Quvela API log lookback for an endpoint "
      "without a checkpoint cursor; the endpoint starts from the oldest time the API keeps: "
      "job_id=aged endpoint_type=authentication from_datetime={} start_datetime=",
      from);

  // --validate tells, and passes.
  auto validate = env.start_program(false, {"--validate"});
  ASSERT_EQ(validate->wait_for(30s), 0) << read_file(env.dir() / "program.err");
  EXPECT_THAT(read_file(env.dir() / "program.err"), HasSubstr(warning_start));

  // The service starts, warns, runs its cycles and stops on SIGTERM.
  env.control("POST", "/__control/reset");
  const std::size_t log_before = env.program_log().size();
  auto program = env.start_program(false);
  ASSERT_TRUE(eventually(
      [&] {
        return env.program_log().find("Sync job cycle finished: job_id=aged", log_before) !=
               std::string::npos;
      },
      30s))
      << env.program_log();
  program->signal(SIGTERM);
  ASSERT_EQ(program->wait_for(30s), 0) << env.program_log();
  const std::string log = env.program_log().substr(log_before);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex("WARNING  quvelalogsync.sync.app_runner " +
                 std::regex_replace(warning_start, std::regex(R"([.()\[\]])"), R"(\$&)") +
                 R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) max_lookback_days=180\.\n)")))
      << log;
  const std::string start = m[1];
  EXPECT_EQ(start.substr(0, 10), days_ago(180, false).substr(0, 10));
  EXPECT_THAT(log, Not(HasSubstr("Synchronization cannot start")));

  // The quiet endpoint was asked from that time on, the other from its cursor.
  const auto requests = utils::json::parse(env.control("GET", "/__control/requests"));
  std::set<std::string> authentication_froms;
  for (const auto& request : requests.as_array()) {
    const auto body = utils::json::parse(request.find("body")->as_string());
    const auto* filter = body.find("filterBy");
    if (request.find("endpoint")->as_string() == "authentication") {
      ASSERT_NE(filter, nullptr);
      authentication_froms.insert(filter->find("from")->as_string());
    } else {
      EXPECT_EQ(body.find("cursor")->as_string(), activity_cursor);
    }
  }
  EXPECT_EQ(authentication_froms, std::set<std::string>{start});
  // Nothing new, and the record older than the window was not asked for.
  EXPECT_EQ(receiver.lines().size(), 20u);
  EXPECT_EQ(read_file(checkpoint_file), checkpoint_bytes);
}

}  // namespace
}  // namespace qls::e2e
