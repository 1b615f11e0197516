// The files store as the engine sees it: a hold is the job's lock (none for
// a job without checkpointing), and --validate's peek creates nothing.
#include "checkpoint/file_checkpoint_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/checkpoint_test_support.hpp"
#include "exceptions/exceptions.hpp"
#include "support/run_coroutine.hpp"

namespace qls::checkpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::expect_checkpoint_error;
using testing_support::FP;
using testing_support::list_dir;
using testing_support::TempDir;
using testing_support::write_file;

// The members are built in this order and destroyed in reverse, so the store goes before the
// io_context and the temporary directory. The checkpoints folder is named but not made, which lets
// a test see who creates it.
class FileCheckpointStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp.path() / "checkpoints";
  asio::io_context io;
  FileCheckpointStore store{dir, 2};

  // Runs the coroutine on io until it finishes, so the tests read as plain calls and an error from
  // the acquire reaches the caller.
  std::unique_ptr<JobHold> hold(std::string_view job_id, bool checkpoint_enabled = true) {
    return test_support::run_until_done(io, store.acquire_hold(job_id, checkpoint_enabled));
  }
};

TEST_F(FileCheckpointStoreTest, AHoldIsTheJobsLockAndAJobWithoutCheckpointingTakesNone) {
  auto first = hold("a");
  EXPECT_TRUE(first->is_valid());
  EXPECT_EQ(first->job_id(), "a");
  const std::string lock_path = (dir / "a-ca978112.json.lock").string();
  expect_checkpoint_error([&] { hold("a"); },
                          "Sync job is already running: job_id=a lock_path=" + lock_path + ".");
  // Destroying the hold is what releases the lock.
  first.reset();
  EXPECT_NO_THROW(hold("a"));

  // Without checkpointing: two holds at once, and no file of the job.
  auto unlocked = hold("b", false);
  auto again = hold("b", false);
  // The one file listed is left from job a, whose lock file outlives its holds.
  EXPECT_THAT(list_dir(dir), ElementsAre("a-ca978112.json.lock"));
}

TEST_F(FileCheckpointStoreTest, SavesOnItsThreadsAndPeekReadsWithoutCreatingAnything) {
  // Peeking takes no hold, and it reports a missing directory as no checkpoint.
  EXPECT_EQ(store.peek("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir));

  auto a = hold("a");
  const JobCheckpoint saved("a", FP, {{"audit", EndpointCheckpoint("c1")}});
  test_support::run_until_done(io, store.save(*a, saved));
  EXPECT_EQ(test_support::run_until_done(io, store.load(*a)), saved);
  // Peeking also works while the job is held, so looking at a job does not compete with running
  // it.
  EXPECT_EQ(store.peek("a"), saved);
  EXPECT_EQ(testing_support::read_file(dir / "a-ca978112.json"), encode_checkpoint_file(saved));

  write_file(dir / "b-3e23e816.json", "{");
  // A damaged file must raise an error here, since an empty answer would look like a job that has
  // never run.
  EXPECT_THROW(store.peek("b"), exceptions::CheckpointException);
  EXPECT_TRUE(store.connection_probes().empty());
}

}  // namespace
}  // namespace qls::checkpoint
