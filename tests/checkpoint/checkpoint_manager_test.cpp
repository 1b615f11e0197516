/*
 * Tests the two cursor managers against the real file storage, a wrapper that counts saves and can
 * make them fail, and a storage that keeps the last record in memory. The file-backed manager
 * loads the job's record in its constructor, refuses a record of another job or configuration,
 * saves on every accepted update and keeps the old cursor if that save fails. What holds for both
 * managers is checked through their common CheckpointCursorManager interface. The last test runs a
 * writer thread against a reader, using cursors whose text shows whether they were copied whole.
 */
#include "checkpoint/checkpoint_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/checkpoint_test_support.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"
#include "exceptions/exceptions.hpp"

namespace qls::checkpoint {
namespace {

namespace fs = std::filesystem;
using config::QuvelaEndpointTypeConfig;
using exceptions::CheckpointException;
using testing_support::expect_checkpoint_error;
using testing_support::FP;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// As long as FP but different, so a record carrying it is refused for the mismatch and not for its
// form.
const std::string OTHER_FP = std::string(64, '0');

const std::string INCOMPATIBLE =
    "Checkpoint is incompatible with current sync job configuration: job_id=a. The checkpoint was "
    "created for different source-identifying settings (quvela.api_server, sync_job.from_datetime, "
    "sync_job.quvela_endpoints.type, or sync_job.quvela_endpoints.filter). The job will not resume "
    "from this checkpoint. To use the current configuration, delete this job's checkpoint file and "
    "restart the job. To continue from the stored checkpoint cursor, restore the previous "
    "source-identifying configuration.";

// A real file storage whose saves can be made to fail, and which counts them.
class CountingStorage final : public JobCheckpointStorage {
 public:
  explicit CountingStorage(const fs::path& dir) : files_(dir) {}
  std::optional<JobCheckpoint> load_job_checkpoint(std::string_view job_id) override {
    return files_.load_job_checkpoint(job_id);
  }
  // Counts attempts, not successes: the counter goes up before the injected failure. That failure
  // is thrown before files_ is reached, so the file on disk stays as it was.
  void save_job_checkpoint(const JobCheckpoint& checkpoint) override {
    ++saves;
    if (fail_saves) throw CheckpointException("Failed to save checkpoint for sync job: injected.");
    files_.save_job_checkpoint(checkpoint);
  }
  int saves = 0;
  bool fail_saves = false;

 private:
  FileCheckpointStorage files_;
};

// Keeps the last saved record in memory, so that a concurrency test spends
// its time in the manager rather than in fsync.
class MemoryStorage final : public JobCheckpointStorage {
 public:
  std::optional<JobCheckpoint> load_job_checkpoint(std::string_view) override {
    return std::nullopt;
  }
  // The last record is kept but not handed back by load, so a manager built on this storage starts
  // without a cursor.
  void save_job_checkpoint(const JobCheckpoint& checkpoint) override {
    std::lock_guard lock(mutex_);
    last_.emplace(checkpoint);
  }

 private:
  std::mutex mutex_;
  std::optional<JobCheckpoint> last_;
};

TEST(CheckpointManager, StartsEmptyAndWritesOnlyOnTheFirstUpdate) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  CheckpointManager manager("a", FP, storage);
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), std::nullopt);
  // The file name the storage derives for job "a"; tests here use it to read or plant the file
  // directly.
  const fs::path path = tmp.path() / "a-ca978112.json";
  EXPECT_FALSE(fs::exists(path));

  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, "c1");
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), "c1");
  EXPECT_EQ(read_file(path),
            encode_checkpoint_file(JobCheckpoint("a", FP, {{"audit", EndpointCheckpoint("c1")}})));
  // A second manager on the same storage has to get the cursor from the file, which proves the
  // round trip and not just the first manager's memory.
  EXPECT_EQ(
      CheckpointManager("a", FP, storage).get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT),
      "c1");
}

TEST(CheckpointManager, KeepsEntriesOfUnlistedTypesAndTheirOrder) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  // The phone entry is on disk but is not updated here. A save writes the whole record, so an
  // entry the manager failed to carry over would be lost. The audit entry is replaced in its place
  // and activity, which is new, goes to the end.
  storage.save_job_checkpoint(JobCheckpoint(
      "a", FP, {{"phone", EndpointCheckpoint("p")}, {"audit", EndpointCheckpoint("1")}}));
  CheckpointManager manager("a", FP, storage);
  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, "2");
  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::ACTIVITY, "3");
  EXPECT_EQ(*storage.load_job_checkpoint("a"),
            JobCheckpoint("a", FP,
                          {{"phone", EndpointCheckpoint("p")},
                           {"audit", EndpointCheckpoint("2")},
                           {"activity", EndpointCheckpoint("3")}}));
}

TEST(CheckpointManager, RefusesAForeignCheckpointAndLeavesItAlone) {
  struct Case {
    std::string stored_job_id;
    std::string stored_fingerprint;
    std::string message;
  };
  // The first case differs in both job id and fingerprint and expects the job id message, so the
  // id is compared first. The second shows that ids are compared exactly, without trimming, and
  // that the message quotes the stored id with its spaces. The third has the right id and fails on
  // the fingerprint alone.
  const std::vector<Case> cases = {
      {"b", OTHER_FP,
       "Checkpoint job_id does not match sync job: expected_job_id=a checkpoint_job_id=b."},
      {" a ", FP,
       "Checkpoint job_id does not match sync job: expected_job_id=a checkpoint_job_id= a ."},
      {"a", OTHER_FP, INCOMPATIBLE},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    FileCheckpointStorage storage(tmp.path());
    const fs::path path = tmp.path() / "a-ca978112.json";
    // Written under job a's file name, as a copied file would be.
    const std::string content = encode_checkpoint_file(
        JobCheckpoint(c.stored_job_id, c.stored_fingerprint, {{"audit", EndpointCheckpoint("x")}}));
    write_file(path, content);
    expect_checkpoint_error([&] { CheckpointManager("a", FP, storage); }, c.message);
    EXPECT_EQ(read_file(path), content);
  }
}

TEST(CheckpointManager, PassesStorageFailuresOnUnchanged) {
  TempDir tmp;
  // An empty file cannot be decoded, so the storage's load throws, and the manager's constructor
  // must let that message through without wrapping it.
  write_file(tmp.path() / "a-ca978112.json", "");
  FileCheckpointStorage storage(tmp.path());
  expect_checkpoint_error([&] { CheckpointManager("a", FP, storage); },
                          "Failed to load checkpoint for sync job: job_id=a path=" +
                              (tmp.path() / "a-ca978112.json").string() + ".");
}

TEST(CheckpointManager, SavesEveryUpdateAndKeepsTheOldCursorWhenASaveFails) {
  TempDir tmp;
  CountingStorage storage(tmp.path());
  CheckpointManager manager("a", FP, storage);
  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE, "c1");
  // Repeating the same cursor still causes a save; the manager does not skip updates that change
  // nothing, hence the count of 2.
  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE, "c1");
  EXPECT_EQ(storage.saves, 2);
  const std::string saved = read_file(tmp.path() / "a-ca978112.json");

  storage.fail_saves = true;
  expect_checkpoint_error(
      [&] { manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE, "c2"); },
      "Failed to save checkpoint for sync job: injected.");
  // After the failed save, memory and disk still agree on c1. If the manager took over c2 before
  // the save succeeded, a lookup would report progress that a restart could not find.
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE), "c1");
  EXPECT_EQ(read_file(tmp.path() / "a-ca978112.json"), saved);
}

TEST(CursorManagers, RefuseEmptyAndBlankCursors) {
  TempDir tmp;
  CountingStorage storage(tmp.path());
  CheckpointManager file_manager("a", FP, storage);
  InMemoryCheckpointManager memory_manager;
  // An empty cursor and a blank one have different messages. The last case mixes a tab and a
  // newline with the UTF-8 bytes of U+3000, the ideographic space, so blankness is not limited to
  // ASCII whitespace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Checkpoint cursor must be a non-empty string."},
      {"   ", "Checkpoint cursor must be a non-blank string."},
      {"\t\xE3\x80\x80\n", "Checkpoint cursor must be a non-blank string."},
  };
  for (CheckpointCursorManager* manager :
       {static_cast<CheckpointCursorManager*>(&file_manager),
        static_cast<CheckpointCursorManager*>(&memory_manager)}) {
    for (const auto& [cursor, message] : cases)
      expect_checkpoint_error(
          [&] { manager->update_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, cursor); },
          message);
    EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), std::nullopt);
  }
  // Refused cursors are turned away before the storage is called, so not even an attempt is
  // counted.
  EXPECT_EQ(storage.saves, 0);
}

TEST(InMemoryCheckpointManager, KeepsCursorsPerEndpointType) {
  InMemoryCheckpointManager manager;
  // Spaces around other text are accepted; a cursor is refused as blank only when nothing else is
  // in it.
  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, " a ");
  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, "b");
  manager.update_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE, "c");
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT), "b");
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE), "c");
  EXPECT_EQ(manager.get_endpoint_cursor(QuvelaEndpointTypeConfig::ACTIVITY), std::nullopt);
}

// Cursor n is a long run of one letter followed by n, so a torn copy shows.
std::string cursor_for(int n) {
  // For n = 27 this gives 300 times 'b', since 27 % 26 is 1, followed by "27".
  return std::string(300, static_cast<char>('a' + n % 26)) + std::to_string(n);
}

// Checks that a cursor is whole and returns its number. The run of the first letter must end
// exactly at index 300, and rebuilding the cursor from the parsed number must give the same text,
// which catches letters of one update joined to the number of another.
int number_of(const std::string& cursor) {
  EXPECT_EQ(cursor.find_first_not_of(cursor[0]), 300u) << cursor;
  const int n = std::stoi(cursor.substr(300));
  EXPECT_EQ(cursor, cursor_for(n));
  return n;
}

TEST(CursorManagers, ALookupDuringAnUpdateSeesOldOrNewNeverAMixture) {
  constexpr int UPDATES = 3000;
  MemoryStorage storage;
  CheckpointManager file_manager("a", FP, storage);
  InMemoryCheckpointManager memory_manager;

  for (CheckpointCursorManager* manager :
       {static_cast<CheckpointCursorManager*>(&file_manager),
        static_cast<CheckpointCursorManager*>(&memory_manager)}) {
    std::atomic<bool> done{false};
    // Each round writes audit first, then phone, with the same number.
    std::thread writer([&] {
      for (int n = 1; n <= UPDATES; ++n) {
        manager->update_endpoint_cursor(QuvelaEndpointTypeConfig::AUDIT, cursor_for(n));
        manager->update_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE, cursor_for(n));
      }
      done = true;
    });
    int last_audit = 0;
    while (!done) {
      // Phone must be read before audit. The writer stores audit n before phone n, so a phone
      // value of 5 means that audit, read later, is at least 5. Read the other way round, audit
      // could give 5 and phone 7 after two more rounds, and the check below would fail without any
      // error in the manager.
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
        // Audit is written first, so if it is still absent now, phone was absent when it was read
        // a moment earlier.
        EXPECT_FALSE(phone.has_value());
      }
    }
    // The thread uses done and manager by reference, so it must end before this pass of the loop
    // does.
    writer.join();
    EXPECT_EQ(manager->get_endpoint_cursor(QuvelaEndpointTypeConfig::PHONE), cursor_for(UPDATES));
  }

  // A snapshot of the file-backed manager is always one whole record.
  std::atomic<bool> done{false};
  // Odd n updates activity and even n authentication, so entries are added and replaced while
  // snapshots are taken. The loop above has already stored audit and phone cursors in
  // file_manager, so a record exists from the first snapshot on, and its older entries pass
  // number_of too.
  std::thread writer([&] {
    for (int n = 1; n <= UPDATES; ++n)
      file_manager.update_endpoint_cursor(
          n % 2 ? QuvelaEndpointTypeConfig::ACTIVITY : QuvelaEndpointTypeConfig::AUTHENTICATION,
          cursor_for(n));
    done = true;
  });
  while (!done) {
    const auto snapshot = file_manager.current_checkpoint();
    EXPECT_EQ(snapshot->job_id(), "a");
    EXPECT_EQ(snapshot->job_fingerprint(), FP);
    for (const auto& [key, entry] : snapshot->endpoints()) number_of(entry.cursor());
  }
  writer.join();
}

}  // namespace
}  // namespace qls::checkpoint
