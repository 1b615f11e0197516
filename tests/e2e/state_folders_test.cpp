// The built program's state folders as another local user might prepare
// them: a checkpoints or logs folder that user made first inside a sticky
// folder open to all, a link of theirs at the folder path into a root-only
// folder, a FIFO at the log, checkpoint or lock path. Each ends the start at
// once with a message that names what is wrong.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "checkpoint/checkpoint_file_name.hpp"
#include "support/e2e_environment.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uid_t NOBODY = 65534;

std::string foreign(const fs::path& dir, const fs::path& unsafe, const std::string& mode,
                    const std::string& what) {
  return fmt::format("{} is not safe to use: path={} unsafe_path={} owner=65534(nobody) mode={}: ",
                     what, dir.string(), unsafe.string(), mode);
}

class StateFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    env_.start_simulator();
    env_.add_records("audit", 0, 30);
    env_.write_config(tcp_job_yaml("guarded", {"audit"}, receiver_.port));
  }

  // A run, or --validate, to its end: the exit status (-1: it did not end).
  int run(bool validate) {
    fs::remove(env_.dir() / "program.err");
    auto program = env_.start_program(
        !validate, validate ? std::vector<std::string>{"--validate"} : std::vector<std::string>{});
    return program->wait_for(60s).value_or(-1);
  }
  std::string program_err() const { return read_file(env_.dir() / "program.err"); }

  E2eEnvironment env_;
  Receiver receiver_ = env_.start_receiver();
};

TEST_F(StateFolders, AFolderAnotherUserControlsStopsTheStartNamingItsPathOwnerAndMode) {
  // The test's folder as /tmp is: root's, sticky, open to all.
  ASSERT_EQ(::chmod(env_.dir().c_str(), 01777), 0);
  const fs::path root_only = env_.dir() / "root-only";
  fs::create_directory(root_only);
  const fs::path cp = env_.checkpoints_dir();
  const fs::path logs = env_.logs_dir();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"checkpoints folder made first by another user, a cursor of theirs in it",
       [&] {
         fs::create_directory(cp);
         ASSERT_EQ(::chmod(cp.c_str(), 0777), 0);
         ASSERT_EQ(::chown(cp.c_str(), NOBODY, NOBODY), 0);
         std::ofstream(cp / checkpoint::build_checkpoint_file_name("guarded")) << "{}";
       },
       foreign(cp, cp, "0777", "Checkpoints directory") +
           "it belongs to neither root nor the program's user (uid 0)."},
      {"another user's link at the checkpoints folder path, into a root-only folder",
       [&] {
         fs::create_symlink(root_only, cp);
         ASSERT_EQ(::lchown(cp.c_str(), NOBODY, NOBODY), 0);
       },
       foreign(cp, cp, "0777", "Checkpoints directory") +
           "it is a symbolic link that belongs to neither root nor the program's user (uid 0)."},
      {"logs folder made first by another user",
       [&] {
         fs::create_directory(logs);
         ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
         ASSERT_EQ(::chown(logs.c_str(), NOBODY, NOBODY), 0);
       },
       foreign(logs, logs, "0755", "Logs directory") +
           "it belongs to neither root nor the program's user (uid 0)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cp);
    fs::remove_all(logs);
    c.plant();
    EXPECT_EQ(run(true), 1);
    EXPECT_THAT(program_err(), HasSubstr(c.message + "\n"));

    EXPECT_EQ(run(false), 1);
    if (c.message.starts_with("Logs")) {
      EXPECT_EQ(program_err(), "Cannot configure logging: " + c.message + "\n");
    } else {
      EXPECT_THAT(env_.program_log(), HasSubstr(c.message));
      EXPECT_THAT(program_err(), HasSubstr(c.message));
    }
  }
  EXPECT_TRUE(receiver_.lines().empty());
  EXPECT_TRUE(fs::is_empty(root_only));

  // The same folders made by the program itself, in the same open folder.
  fs::remove_all(cp);
  fs::remove_all(logs);
  EXPECT_EQ(run(false), 0) << env_.program_log();
  EXPECT_EQ(receiver_.lines().size(), 30u);
}

TEST_F(StateFolders, AFifoAtTheLogCheckpointOrLockPathEndsTheStartAtOnce) {
  const std::string checkpoint_name = checkpoint::build_checkpoint_file_name("guarded");
  struct Case {
    fs::path fifo;
    std::string message;
  };
  const std::vector<Case> cases = {
      {env_.logs_dir() / "quvela-log-sync.log",
       "Cannot configure logging: Cannot create application log file in directory: " +
           env_.logs_dir().string() + "\n"},
      {env_.checkpoints_dir() / checkpoint_name,
       "error=Failed to load checkpoint for sync job: job_id=guarded path=" +
           (env_.checkpoints_dir() / checkpoint_name).string() + "."},
      {env_.checkpoints_dir() / (checkpoint_name + ".lock"),
       "error=Failed to open sync job checkpoint lock: job_id=guarded lock_path=" +
           (env_.checkpoints_dir() / (checkpoint_name + ".lock")).string() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fifo.filename().string());
    fs::remove_all(env_.checkpoints_dir());
    fs::create_directories(env_.logs_dir());
    fs::create_directories(env_.checkpoints_dir());
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    EXPECT_EQ(run(false), 1);
    EXPECT_THAT(program_err(), HasSubstr(c.message));
    EXPECT_TRUE(fs::is_fifo(c.fifo));
    fs::remove(c.fifo);
  }
  EXPECT_TRUE(receiver_.lines().empty());
}

}  // namespace
}  // namespace qls::e2e
