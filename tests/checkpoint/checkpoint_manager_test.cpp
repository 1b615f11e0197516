/*
 * Exercises the cursor managers of a sync job: one that saves through a checkpoint store, and one
 * that is built without a store. The fixture takes job a's hold from a file store in a temporary
 * directory, open() then builds a manager over whichever store a test passes in, and update()
 * drives one cursor update to its end on the fixture's loop. Two wrapper stores stand between
 * manager and files, to count or fail saves or to skip the disk. Results are checked through the
 * manager and often against the file's bytes, and the last test reads on one thread while another
 * writes.
 */
#include "checkpoint/checkpoint_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/checkpoint_test_support.hpp"
#include "checkpoint/file_checkpoint_store.hpp"
#include "exceptions/exceptions.hpp"
#include "support/run_coroutine.hpp"

namespace qls::checkpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::QuvelaEndpointTypeConfig;
using exceptions::CheckpointException;
using testing_support::expect_checkpoint_error;
using testing_support::FP;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// As long as FP but different from it, so a record carrying it belongs to other job settings.
const std::string OTHER_FP = std::string(64, '0');

const std::string INCOMPATIBLE =
    "Checkpoint is incompatible with current sync job configuration: job_id=a. The checkpoint was "
    "created for different source-identifying settings (quvela.api_server, sync_job.from_datetime, "
    "sync_job.quvela_endpoints.type, or sync_job.quvela_endpoints.filter). The job will not resume "
    "from this checkpoint. To use the current configuration, delete this job's checkpoint file and "
    "restart the job. To continue from the stored checkpoint cursor, restore the previous "
    "source-identifying configuration.";

// A store around another whose saves can be made to fail, and which counts
// them.
class CountingStore final : public CheckpointStore {
 public:
  // Only a reference is kept, so the wrapped store must outlive this one.
  explicit CountingStore(CheckpointStore& inner) : inner_(inner) {}
  asio::awaitable<std::unique_ptr<JobHold>> acquire_hold(std::string_view job_id,
                                                         bool checkpoint_enabled) override {
    // The hold comes from the wrapped store itself, which is why load and save can hand the same
    // hold straight back to it.
    return inner_.acquire_hold(job_id, checkpoint_enabled);
  }
  asio::awaitable<std::optional<JobCheckpoint>> load(JobHold& hold) override {
    return inner_.load(hold);
  }
  asio::awaitable<void> save(JobHold& hold, const JobCheckpoint& checkpoint) override {
    // Counted before the injected failure, so a refused attempt counts as well. The throw happens
    // inside the coroutine and reaches the caller when the save is awaited.
    ++saves;
    if (fail_saves) throw CheckpointException("Failed to save checkpoint for sync job: injected.");
    co_await inner_.save(hold, checkpoint);
  }
  std::optional<JobCheckpoint> peek(std::string_view job_id) const override {
    return inner_.peek(job_id);
  }
  std::vector<std::string> offline_problems(const config::Config&) const override { return {}; }
  std::vector<CheckpointStoreProbe> connection_probes() const override { return {}; }
  int saves = 0;
  bool fail_saves = false;

 private:
  CheckpointStore& inner_;
};

// Keeps the last saved record in memory, so that a concurrency test spends
// its time in the manager rather than in fsync.
class MemoryStore final : public CheckpointStore {
 public:
  // Holds still come from a real store, since opening a manager needs one; the records never reach
  // it.
  explicit MemoryStore(CheckpointStore& holds) : holds_(holds) {}
  asio::awaitable<std::unique_ptr<JobHold>> acquire_hold(std::string_view job_id,
                                                         bool checkpoint_enabled) override {
    return holds_.acquire_hold(job_id, checkpoint_enabled);
  }
  // A manager opened on this store starts with no cursors, whatever the store behind it has on
  // disk.
  asio::awaitable<std::optional<JobCheckpoint>> load(JobHold&) override { co_return std::nullopt; }
  asio::awaitable<void> save(JobHold&, const JobCheckpoint& checkpoint) override {
    // The coroutine does not suspend while it holds the lock, so the mutex is taken and released
    // on the same thread.
    std::lock_guard lock(mutex_);
    last_.emplace(checkpoint);
    co_return;
  }
  std::optional<JobCheckpoint> peek(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> offline_problems(const config::Config&) const override { return {}; }
  std::vector<CheckpointStoreProbe> connection_probes() const override { return {}; }

 private:
  CheckpointStore& holds_;
  std::mutex mutex_;
  std::optional<JobCheckpoint> last_;
};

// A loop, the files store of a temporary directory and job a's hold from it
// (its lock file held).
class CheckpointManagerTest : public ::testing::Test {
 protected:
  // Declaration order matters here: the initialiser of hold runs a coroutine of files on io, so
  // all three members above it must exist first. Destruction goes the other way, so the hold goes
  // before the store, the loop and the directory.
  TempDir tmp;
  asio::io_context io;
  FileCheckpointStore files{tmp.path()};
  std::unique_ptr<JobHold> hold = run(files.acquire_hold("a", true));

  template <typename T>
  T run(asio::awaitable<T> task) {
    return test_support::run_until_done(io, std::move(task));
  }
  std::shared_ptr<CheckpointManager> open(CheckpointStore& store) {
    // The job's own fingerprint is FP in each test, so a stored record with another one is
    // foreign. The hold stays owned by the fixture, and a test may open several managers on it in
    // turn.
    return run(open_checkpoint_manager(FP, store, *hold));
  }
  void update(CheckpointCursorManager& manager, QuvelaEndpointTypeConfig type,
              const std::string& cursor) {
    run(manager.update_endpoint_cursor(type, cursor));
  }
  const FileCheckpointStorage& storage() const { return files.storage(); }
};

// The tests of both managers share the fixture.
using CursorManagers = CheckpointManagerTest;

TEST_F(CheckpointManagerTest, StartsEmptyAndWritesOnlyOnTheFirstUpdate) {
  auto manager = open(files);
  EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), std::nullopt);
  const fs::path path = tmp.path() / "a-ca978112.json";
  // Opening a manager for a job without a checkpoint must not leave an empty record behind.
  EXPECT_FALSE(fs::exists(path));

  update(*manager, QuvelaEndpointTypeConfig::AUDIT, "c1");
  EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), "c1");
  EXPECT_EQ(read_file(path),
            encode_checkpoint_file(JobCheckpoint("a", FP, {{"audit", EndpointCheckpoint("c1")}})));
  // A second manager shares no memory with the first, so its c1 can only have come from the file.
  EXPECT_EQ(open(files)->get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), "c1");
}

TEST_F(CheckpointManagerTest, KeepsEntriesOfUnlistedTypesAndTheirOrder) {
  // Phone is stored ahead of audit and is not updated below. The new audit cursor must replace the
  // old one in place, and activity, which had no entry, goes to the end.
  storage().save_job_checkpoint(JobCheckpoint(
      "a", FP, {{"phone", EndpointCheckpoint("p")}, {"audit", EndpointCheckpoint("1")}}));
  auto manager = open(files);
  update(*manager, QuvelaEndpointTypeConfig::AUDIT, "2");
  update(*manager, QuvelaEndpointTypeConfig::ACTIVITY, "3");
  EXPECT_EQ(*storage().load_job_checkpoint("a"),
            JobCheckpoint("a", FP,
                          {{"phone", EndpointCheckpoint("p")},
                           {"audit", EndpointCheckpoint("2")},
                           {"activity", EndpointCheckpoint("3")}}));
}

TEST_F(CheckpointManagerTest, RefusesAForeignCheckpointAndLeavesItAlone) {
  struct Case {
    std::string stored_job_id;
    std::string stored_fingerprint;
    std::string message;
  };
  // The first record differs in both job id and fingerprint and must be reported for its id, so
  // the id is checked first. The second shows that ids are compared as they stand, without
  // trimming blanks.
  const std::vector<Case> cases = {
      {"b", OTHER_FP,
       "Checkpoint job_id does not match sync job: expected_job_id=a checkpoint_job_id=b."},
      {" a ", FP,
       "Checkpoint job_id does not match sync job: expected_job_id=a checkpoint_job_id= a ."},
      {"a", OTHER_FP, INCOMPATIBLE},
  };
  for (const auto& c : cases) {
    const fs::path path = tmp.path() / "a-ca978112.json";
    // Written under job a's file name, as a copied file would be.
    const std::string content = encode_checkpoint_file(
        JobCheckpoint(c.stored_job_id, c.stored_fingerprint, {{"audit", EndpointCheckpoint("x")}}));
    write_file(path, content);
    expect_checkpoint_error([&] { open(files); }, c.message);
    // The refusal must neither rewrite nor delete the file, because the message leaves it to the
    // user to delete it or go back to the old configuration.
    EXPECT_EQ(read_file(path), content);
  }
}

TEST_F(CheckpointManagerTest, PassesStorageFailuresOnUnchanged) {
  // An empty file is a failed load, not a missing checkpoint; otherwise the job would silently
  // start over.
  write_file(tmp.path() / "a-ca978112.json", "");
  expect_checkpoint_error([&] { open(files); },
                          "Failed to load checkpoint for sync job: job_id=a path=" +
                              (tmp.path() / "a-ca978112.json").string() + ".");
}

TEST_F(CheckpointManagerTest, SavesEveryUpdateAndKeepsTheOldCursorWhenASaveFails) {
  CountingStore store(files);
  auto manager = open(store);
  update(*manager, QuvelaEndpointTypeConfig::PHONE, "c1");
  update(*manager, QuvelaEndpointTypeConfig::PHONE, "c1");
  // The second update repeats c1 and is still saved; equal cursors are not skipped.
  EXPECT_EQ(store.saves, 2);
  const std::string saved = read_file(tmp.path() / "a-ca978112.json");

  // The manager is already open and works on this same store object, so the switch takes effect
  // from the next save.
  store.fail_saves = true;
  expect_checkpoint_error([&] { update(*manager, QuvelaEndpointTypeConfig::PHONE, "c2"); },
                          "Failed to save checkpoint for sync job: injected.");
  // The new cursor may become visible only after its save succeeded. If c2 showed here, the
  // manager would be ahead of what a restart could load.
  EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE), "c1");
  EXPECT_EQ(read_file(tmp.path() / "a-ca978112.json"), saved);
}

TEST_F(CursorManagers, RefuseEmptyAndBlankCursors) {
  CountingStore store(files);
  auto file_manager = open(store);
  InMemoryCheckpointManager memory_manager;
  // An empty cursor and a blank one get different messages. The last case puts an ideographic
  // space, E3 80 80 in UTF-8, between a tab and a newline, so a check for ASCII blanks alone would
  // let it through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Checkpoint cursor must be a non-empty string."},
      {"   ", "Checkpoint cursor must be a non-blank string."},
      {"\t\xE3\x80\x80\n", "Checkpoint cursor must be a non-blank string."},
  };
  for (CheckpointCursorManager* manager :
       {static_cast<CheckpointCursorManager*>(file_manager.get()),
        static_cast<CheckpointCursorManager*>(&memory_manager)}) {
    for (const auto& [cursor, message] : cases)
      expect_checkpoint_error([&] { update(*manager, QuvelaEndpointTypeConfig::AUDIT, cursor); },
                              message);
    EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), std::nullopt);
  }
  // Six refusals, three of them on the file-backed manager, and no save: the cursor is checked
  // before the store is called.
  EXPECT_EQ(store.saves, 0);
}

TEST(InMemoryCheckpointManager, KeepsCursorsPerEndpointType) {
  InMemoryCheckpointManager manager;
  // Blanks around a cursor are accepted as long as something else is in it; the next call replaces
  // this one.
  manager.set_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, " a ");
  manager.set_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, "b");
  manager.set_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE, "c");
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), "b");
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE), "c");
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::ACTIVITY), std::nullopt);
}

// Cursor n is a long run of one letter followed by n, so a torn copy shows.
std::string cursor_for(int n) {
  // For n = 27 this gives 300 times b, then 27. Letters repeat after 26 numbers, so the digits are
  // what tells 1 from 27.
  return std::string(300, static_cast<char>('a' + n % 26)) + std::to_string(n);
}

int number_of(const std::string& cursor) {
  // A digit never equals the leading letter, so the first differing character must sit at index
  // 300. A copy mixed from two cursors breaks this check or the comparison with the rebuilt cursor
  // below.
  EXPECT_EQ(cursor.find_first_not_of(cursor[0]), 300u) << cursor;
  const int n = std::stoi(cursor.substr(300));
  EXPECT_EQ(cursor, cursor_for(n));
  return n;
}

TEST_F(CursorManagers, ALookupDuringAnUpdateSeesOldOrNewNeverAMixture) {
  constexpr int UPDATES = 3000;
  MemoryStore store(files);
  auto file_manager_owner = open(store);
  CheckpointManager& file_manager = *file_manager_owner;
  InMemoryCheckpointManager memory_manager;
  // The writer thread runs its updates on a loop of its own.
  const auto write_all = [](CheckpointCursorManager& manager,
                            bool two_types) -> asio::awaitable<void> {
    for (int n = 1; n <= UPDATES; ++n) {
      if (two_types) {
        co_await manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, cursor_for(n));
        co_await manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE, cursor_for(n));
      } else {
        // Odd numbers go to activity and even ones to authentication, so consecutive saves change
        // different entries of the record.
        co_await manager.update_endpoint_cursor(
            n % 2 ? QuvelaEndpointTypeConfig::ACTIVITY : QuvelaEndpointTypeConfig::AUTHENTICATION,
            cursor_for(n));
      }
    }
  };

  for (CheckpointCursorManager* manager :
       {static_cast<CheckpointCursorManager*>(&file_manager),
        static_cast<CheckpointCursorManager*>(&memory_manager)}) {
    std::atomic<bool> done{false};
    // Each round writes audit first, then phone, with the same number.
    std::thread writer([&] {
      asio::io_context writer_io;
      test_support::run_until_done(writer_io, write_all(*manager, true));
      done = true;
    });
    int last_audit = 0;
    while (!done) {
      // Phone must be read before audit. If phone shows 5, audit 5 was written earlier, so the
      // later audit read gives 5 or more. Read the other way round, audit could give 5 and phone 6
      // after the writer moved on, and the check would fail without a fault.
      const auto phone = manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE);
      const auto audit = manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT);
      if (audit) {
        const int n = number_of(*audit);
        EXPECT_GE(n, last_audit);
        last_audit = n;
        if (phone) {
          EXPECT_LE(number_of(*phone), n);
        }
      } else {
        // No audit cursor at the later read means that no phone cursor can have been there at the
        // earlier one.
        EXPECT_FALSE(phone.has_value());
      }
    }
    // The thread uses done and manager by reference, so it must end before this round's variables
    // go away.
    writer.join();
    EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE), cursor_for(UPDATES));
  }

  // A snapshot of the file-backed manager is always one whole record.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    asio::io_context writer_io;
    test_support::run_until_done(writer_io, write_all(file_manager, false));
    done = true;
  });
  while (!done) {
    // One snapshot is kept for all the checks of a pass while the writer goes on. It also contains
    // the audit and phone cursors left by the first part, so number_of sees entries old and new.
    const auto snapshot = file_manager.current_checkpoint();
    EXPECT_EQ(snapshot->job_id(), "a");
    EXPECT_EQ(snapshot->job_fingerprint(), FP);
    for (const auto& [key, entry] : snapshot->endpoints()) number_of(entry.cursor());
  }
  writer.join();
}

}  // namespace
}  // namespace qls::checkpoint
