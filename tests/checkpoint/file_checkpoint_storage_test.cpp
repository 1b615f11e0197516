/*
 * Drives the checkpoint storage and its job lock against a real temporary directory, with real
 * links, devices, owners, signals and child processes. Most cases put the directory into some
 * state, call load, save or acquire, and compare both the exact error text and what is left on
 * disk. The lock cases depend on order: opening a lock gives an object that holds nothing, and
 * only acquire takes the job. Children leave through _exit, so they never run the parent's
 * cleanup, and they report by exit status or over a pipe. Cases that need another owner or user
 * are skipped unless run as root.
 */
#include "checkpoint/file_checkpoint_storage.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/checkpoint_file_name.hpp"
#include "checkpoint/checkpoint_test_support.hpp"
#include "exceptions/exceptions.hpp"
#include "support/pipe.hpp"
#include "utils/fd.hpp"

namespace qls::checkpoint {
namespace {

namespace fs = std::filesystem;
using exceptions::CheckpointException;
using testing_support::expect_checkpoint_error;
using testing_support::FP;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The number stands at the front of the cursor, so a reader can recover n from a file and rebuild
// the whole expected value. For example, n = 3 gives "v3xxx", n = 97 gives "v97" with no padding,
// and n = 98 gives "v98x".
JobCheckpoint version(const std::string& job_id, int n) {
  // Cursors of varying length, so that a torn write could not pass as another version.
  return JobCheckpoint(
      job_id, FP,
      {{"audit", EndpointCheckpoint("v" + std::to_string(n) + std::string(n % 97, 'x'))}});
}

TEST(FileCheckpointStorage, LoadCreatesTheDirectoryAndFindsNothing) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path() / "a" / "b");
  EXPECT_EQ(storage.load_job_checkpoint("abc"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
}

// Repeated slashes, "." parts and a trailing slash go, but ".." stays: where x is a symbolic link,
// x/../y and y can be different places.
TEST(FileCheckpointStorage, NormalisesTheDirectoryShownInMessages) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path().string() + "//d/./");
  EXPECT_EQ(storage.checkpoints_dir_path(), tmp.path() / "d");
  EXPECT_EQ(FileCheckpointStorage("./x/../y//").checkpoints_dir_path(), fs::path("x/../y"));
}

// The constructor must not throw here, since it runs outside the checked lambdas; the error
// belongs to the operations. One path is a regular file itself and the other lies beneath one, so
// neither can be made a directory.
TEST(FileCheckpointStorage, UnusableDirectoryFailsEveryOperation) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  for (const fs::path& dir : {tmp.path() / "file", tmp.path() / "file" / "sub"}) {
    FileCheckpointStorage storage(dir);
    const std::string message = "Cannot create checkpoints directory: path=" + dir.string() + ".";
    EXPECT_NE(expect_checkpoint_error([&] { storage.load_job_checkpoint("abc"); }, message),
              nullptr);
    expect_checkpoint_error([&] { storage.save_job_checkpoint(JobCheckpoint("abc", FP)); },
                            message);
    expect_checkpoint_error([&] { storage.open_job_lock("abc"); }, message);
  }
}

TEST(FileCheckpointStorage, UndecodableFilesFailToLoadWithTheirCause) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  // The file name is spelled out instead of being asked of the storage, so a change in the naming
  // scheme, which would orphan existing checkpoints, fails here as well.
  const fs::path path = tmp.path() / "abc-ba7816bf.json";
  const std::string message =
      "Failed to load checkpoint for sync job: job_id=abc path=" + path.string() + ".";
  const std::string valid = encode_checkpoint_file(JobCheckpoint("abc", FP));
  // In order: an empty file, an object without its fields, a valid document behind a byte order
  // mark, a string with a cut-off UTF-8 sequence, and text that is not JSON. An empty file counts
  // as damage, not as "no checkpoint", because that answer would restart the job from nothing.
  for (const std::string& content :
       {std::string(), std::string("{}"), "\xEF\xBB\xBF" + valid,
        std::string("{\"job_id\": \"\xC3\"}"), std::string("not json")}) {
    write_file(path, content);
    EXPECT_NE(expect_checkpoint_error([&] { storage.load_job_checkpoint("abc"); }, message),
              nullptr)
        << content;
  }
  fs::remove(path);
  // A directory at the path can't be read as a file, and it must give the same outer message as
  // bad content does.
  fs::create_directory(path);
  expect_checkpoint_error([&] { storage.load_job_checkpoint("abc"); }, message);
}

// A checkpoint file beyond MAX_CHECKPOINT_FILE_BYTES (a huge sparse file, or
// a device without end such as /dev/zero's) is a load failure, never read
// into memory; one of exactly the limit still loads.
TEST(FileCheckpointStorage, FileBeyondTheSizeLimitFailsToLoad) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  const fs::path path = tmp.path() / "abc-ba7816bf.json";
  const std::string message =
      "Failed to load checkpoint for sync job: job_id=abc path=" + path.string() + ".";
  // The outer message is the same for all load failures, so the size check is recognised by its
  // cause. A cause of another type is not caught here and fails the test.
  const auto expect_too_large = [&] {
    const auto cause =
        expect_checkpoint_error([&] { storage.load_job_checkpoint("abc"); }, message);
    ASSERT_NE(cause, nullptr);
    try {
      std::rethrow_exception(cause);
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), EFBIG);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("larger than 16 MiB"));
    }
  };

  const std::string valid = encode_checkpoint_file(JobCheckpoint("abc", FP));
  // Spaces after a JSON document are allowed, so the padding brings the file to exactly the limit
  // without changing what it decodes to.
  write_file(path, valid + std::string(MAX_CHECKPOINT_FILE_BYTES - valid.size(), ' '));
  EXPECT_EQ(storage.load_job_checkpoint("abc"), JobCheckpoint("abc", FP));

  // One byte more crosses the limit. The added byte is a zero, which would also break the parsing,
  // so the EFBIG check is what shows that the size was the reason.
  fs::resize_file(path, MAX_CHECKPOINT_FILE_BYTES + 1);
  expect_too_large();
}

// A FIFO would hold the open (and a device the read) for ever: whatever is
// not a regular file at the checkpoint or lock path is refused at once.
TEST(FileCheckpointStorage, WhatIsNotARegularFileAtTheCheckpointOrLockPathIsRefusedAtOnce) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  const fs::path checkpoint = storage.checkpoint_file_path("abc");
  // The lock is opened before anything is planted. That creates no lock file, so the path is free
  // for the cases below, and one lock object serves them all.
  FileCheckpointLock lock = storage.open_job_lock("abc");
  const auto expect_cause = [](const std::exception_ptr& cause, const std::string& text) {
    ASSERT_NE(cause, nullptr);
    try {
      std::rethrow_exception(cause);
    } catch (const std::system_error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(text));
    }
  };
  struct Case {
    std::string kind;
    std::function<int(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"a character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 5)); }},
      {"a directory", [](const fs::path& p) { return ::mkdir(p.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Making a device node needs privilege. A failure is recorded and the loop moves on, so the
    // remaining kinds are still tried.
    if (c.make(checkpoint) != 0) {
      ADD_FAILURE() << "cannot make " << c.kind;
      continue;
    }
    expect_cause(
        expect_checkpoint_error(
            [&] { storage.load_job_checkpoint("abc"); },
            "Failed to load checkpoint for sync job: job_id=abc path=" + checkpoint.string() + "."),
        checkpoint.string() + ": it is " + c.kind + ", not a regular file");
    fs::remove(checkpoint);

    // The same kind of object now goes to the lock path. The acquire has to fail without marking
    // the lock as held, or the next round would get the "already acquired" error instead of the
    // expected one.
    ASSERT_EQ(c.make(lock.lock_file_path()), 0);
    expect_cause(
        expect_checkpoint_error([&] { lock.acquire(); },
                                "Failed to open sync job checkpoint lock: job_id=abc lock_path=" +
                                    lock.lock_file_path().string() + "."),
        lock.lock_file_path().string() + ": it is " + c.kind + ", not a regular file");
    EXPECT_FALSE(lock.is_held());
    fs::remove(lock.lock_file_path());
  }
  // A save replaces a FIFO with the checkpoint, as it replaces a link.
  ASSERT_EQ(::mkfifo(checkpoint.c_str(), 0600), 0);
  // Saving does not open what is at the path, so it neither blocks on the FIFO nor refuses it. The
  // load that follows shows that a regular file has taken its place.
  storage.save_job_checkpoint(version("abc", 1));
  EXPECT_EQ(storage.load_job_checkpoint("abc"), version("abc", 1));
}

TEST(FileCheckpointStorage, AFolderOnTheWayThatAnotherUserControlsIsRefusedByEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir tmp;
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  // The sticky bit stops users from renaming or removing each other's entries, so this
  // world-writable parent is accepted and the error names the folder below it. The mode is set by
  // chmod because the umask would trim the one given at creation.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path dir = shared / "checkpoints";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  FileCheckpointStorage storage(dir);
  // What the other user left there is never read, and nothing is written.
  write_file(storage.checkpoint_file_path("abc"), encode_checkpoint_file(version("abc", 9)));
  // The folder is also writable by everyone, yet the message gives the owner as the reason:
  // ownership is judged before the mode.
  const std::string message = "Checkpoints directory is not safe to use: path=" + dir.string() +
                              " unsafe_path=" + dir.string() +
                              " owner=65534(nobody) mode=0777: it belongs to neither root nor the "
                              "program's user (uid 0).";
  expect_checkpoint_error([&] { storage.load_job_checkpoint("abc"); }, message);
  expect_checkpoint_error([&] { storage.save_job_checkpoint(version("abc", 1)); }, message);
  expect_checkpoint_error([&] { storage.open_job_lock("abc"); }, message);
  // The listing and the bytes together show that the refused calls left no lock file, no temporary
  // file and no changed checkpoint.
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"abc-ba7816bf.json"});
  EXPECT_EQ(read_file(storage.checkpoint_file_path("abc")),
            encode_checkpoint_file(version("abc", 9)));

  // Once it is the program's user's and closed to others, it is used.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // The same storage object succeeds now, so an earlier refusal is not remembered: the directory
  // is judged again on the next call.
  EXPECT_EQ(storage.load_job_checkpoint("abc"), version("abc", 9));
}

// The directory is checked in full once and then held open; what happens at
// its path later is still seen by the next save.
TEST(FileCheckpointStorage, AFolderChangedAfterTheFirstSaveIsSeenByTheNextOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir tmp;
  const fs::path dir = tmp.path() / "checkpoints";
  const fs::path moved = tmp.path() / "moved";
  const std::string other_users =
      "Checkpoints directory is not safe to use: path=" + dir.string() +
      " unsafe_path=" + dir.string() +
      " owner=65534(nobody) mode=0777: it belongs to neither root nor the program's user (uid 0).";
  struct Case {
    std::string change;
    std::function<void()> make;
    std::string error;  // empty: the save lands in the folder now at the path
  };
  // The first two changes must be refused. The last two leave a path that is missing or leads to a
  // new private folder, and there the save has to go to the path's present folder and not to the
  // one still held open.
  const std::vector<Case> cases = {
      {"another user's folder swapped in",
       [&] {
         fs::rename(dir, moved);
         fs::create_directory(dir);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       other_users},
      {"the held folder opened to others", [&] { ASSERT_EQ(::chmod(dir.c_str(), 0770), 0); },
       "Checkpoints directory is not safe to use: path=" + dir.string() + " unsafe_path=" +
           dir.string() + " owner=0(root) mode=0770: group or others can " + "write to it."},
      {"the folder removed", [&] { fs::remove_all(dir); }, ""},
      {"the folder moved and a new one made",
       [&] {
         fs::rename(dir, moved);
         fs::create_directory(dir);
         ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Both folders are cleared before the storage is built, since a case may leave either behind
    // with a foreign owner or an open mode. A new storage per case starts without a held
    // directory.
    fs::remove_all(dir);
    fs::remove_all(moved);
    FileCheckpointStorage storage(dir);
    // This first save makes the storage check the folder and keep it open, which is the state that
    // the change then disturbs.
    storage.save_job_checkpoint(version("abc", 1));
    c.make();
    if (c.error.empty()) {
      storage.save_job_checkpoint(version("abc", 2));
      EXPECT_EQ(storage.load_job_checkpoint("abc"), version("abc", 2));
      EXPECT_EQ(read_file(storage.checkpoint_file_path("abc")),
                encode_checkpoint_file(version("abc", 2)));
      continue;
    }
    expect_checkpoint_error([&] { storage.save_job_checkpoint(version("abc", 2)); }, c.error);
    expect_checkpoint_error([&] { storage.load_job_checkpoint("abc"); }, c.error);
    // Nothing was written anywhere: not into the folder at the path, nor
    // into the one held open.
    const fs::path held = fs::exists(moved) ? moved : dir;
    EXPECT_EQ(read_file(held / "abc-ba7816bf.json"), encode_checkpoint_file(version("abc", 1)));
    EXPECT_EQ(list_dir(held), std::vector<std::string>{"abc-ba7816bf.json"});
    if (held != dir) EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
  }
}

// A link whose target is missing reads as "nothing saved", while a link to an existing file is an
// error, as the next test shows.
TEST(FileCheckpointStorage, DanglingLinkCountsAsNoCheckpoint) {
  TempDir tmp;
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "abc-ba7816bf.json");
  EXPECT_EQ(FileCheckpointStorage(tmp.path()).load_job_checkpoint("abc"), std::nullopt);
}

TEST(FileCheckpointStorage, LinksAtTheCheckpointAndLockPathsAreNeverFollowed) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path() / "checkpoints");
  // This load is made for its side effect: it creates the directory in which the link is then
  // placed.
  storage.load_job_checkpoint("abc");
  const fs::path path = storage.checkpoint_file_path("abc");
  const fs::path victim = tmp.path() / "victim";
  // The target is a valid checkpoint of the same job. A load that followed the link would
  // therefore succeed and return version 1, and the test would notice.
  write_file(victim, encode_checkpoint_file(version("abc", 1)));
  fs::create_symlink(victim, path);

  auto cause = expect_checkpoint_error(
      [&] { storage.load_job_checkpoint("abc"); },
      "Failed to load checkpoint for sync job: job_id=abc path=" + path.string() + ".");
  ASSERT_NE(cause, nullptr);
  try {
    std::rethrow_exception(cause);
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(path.string() + ": it is a symbolic link"));
  }
  // A save replaces the link itself, never the file it names.
  storage.save_job_checkpoint(version("abc", 2));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(victim), encode_checkpoint_file(version("abc", 1)));

  // At the lock path: neither a missing nor an existing target is opened.
  FileCheckpointLock lock = storage.open_job_lock("abc");
  const fs::path planted = tmp.path() / "planted";
  // In the first round the target is missing, so an open that followed the link would create it.
  // In the second it exists and would simply be opened. The check on planted catches the first,
  // the error text the second.
  for (bool target_exists : {false, true}) {
    if (target_exists) write_file(planted, "");
    fs::create_symlink(planted, lock.lock_file_path());
    cause = expect_checkpoint_error(
        [&] { lock.acquire(); }, "Failed to open sync job checkpoint lock: job_id=abc lock_path=" +
                                     lock.lock_file_path().string() + ".");
    ASSERT_NE(cause, nullptr);
    try {
      std::rethrow_exception(cause);
    } catch (const std::system_error& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("it is a symbolic link"));
    }
    EXPECT_EQ(fs::exists(planted), target_exists);
    // This removes the link and not its target, which frees the lock path for the next round.
    fs::remove(lock.lock_file_path());
  }
}

TEST(FileCheckpointStorage, DirectoriesAndLockAreOwnerOnlyWhateverTheMask) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path() / "a" / "b");
  // With a mask of 0 the kernel keeps all the mode bits a call asks for, so too wide a request
  // would show. The mask belongs to the whole process and is put back before any check can leave
  // the test.
  const mode_t old_mask = ::umask(0);
  FileCheckpointLock lock = storage.open_job_lock("abc");
  lock.acquire();
  ::umask(old_mask);
  // Uses lstat so that a link would be reported as itself, and keeps the set-id and sticky bits so
  // that a stray one fails the comparison.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(lock.lock_file_path()), 0600u);
  lock.release();

  // A lock file left world-readable by an earlier run is made owner-only.
  ASSERT_EQ(::chmod(lock.lock_file_path().c_str(), 0644), 0);
  // The mode passed to open counts only when the file is created, so an existing lock file has to
  // be narrowed by a separate step during acquire.
  lock.acquire();
  EXPECT_EQ(mode_of(lock.lock_file_path()), 0600u);
}

TEST(FileCheckpointStorage, SaveWritesAnOwnerOnlyFileAndNothingElse) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  const mode_t old_mask = ::umask(0277);  // a mask that alone would leave the file unwritable
  // Under this mask a request for 0600 gives 0400, as 0277 takes away the owner's write bit. The
  // save must still succeed, and the next one must be able to replace its file.
  storage.save_job_checkpoint(version("abc", 1));
  ::umask(old_mask);
  storage.save_job_checkpoint(version("abc", 2));

  const fs::path path = tmp.path() / "abc-ba7816bf.json";
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"abc-ba7816bf.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), encode_checkpoint_file(version("abc", 2)));
  EXPECT_EQ(storage.load_job_checkpoint("abc"), version("abc", 2));
}

TEST(FileCheckpointStorage, FailedRenameLeavesNoTemporaryFile) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  const fs::path path = tmp.path() / "abc-ba7816bf.json";
  // A file can't be renamed over a directory, least of all one with something in it. The save thus
  // gets as far as its last step and must then clear away its temporary file.
  fs::create_directories(path / "occupied");
  auto cause = expect_checkpoint_error(
      [&] { storage.save_job_checkpoint(version("abc", 1)); },
      "Failed to save checkpoint for sync job: job_id=abc path=" + path.string() + ".");
  EXPECT_NE(cause, nullptr);
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"abc-ba7816bf.json"});
}

TEST(FileCheckpointStorage, FailedWriteKeepsThePreviousCheckpoint) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  storage.save_job_checkpoint(version("abc", 1));
  const std::string before = read_file(tmp.path() / "abc-ba7816bf.json");

  // A file-size limit makes the write itself fail, which permissions cannot do for root.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child because it would otherwise hold for the rest of the test program.
  // SIGXFSZ is ignored since by default it ends the process; ignored, the write returns an error
  // instead.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      // The cursor of version 50 alone has 53 characters, well past the limit of 16 bytes. Exit
      // status 0 means the expected error, 2 a checkpoint error with other text, 3 another
      // exception, and 1 that the save went through.
      storage.save_job_checkpoint(version("abc", 50));
    } catch (const CheckpointException& e) {
      _exit(std::string(e.what()).starts_with(
                "Failed to save checkpoint for sync job: job_id=abc path=")
                ? 0
                : 2);
    } catch (...) {
      _exit(3);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The old bytes must be unchanged and no partial file may remain beside them, so a full disk or
  // a quota costs the new version but not the last good one.
  EXPECT_EQ(read_file(tmp.path() / "abc-ba7816bf.json"), before);
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"abc-ba7816bf.json"});
}

TEST(FileCheckpointStorage, AKilledWriterLeavesACompleteVersion) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  storage.save_job_checkpoint(version("abc", 0));
  const fs::path path = tmp.path() / "abc-ba7816bf.json";
  // The fixed seed repeats the sequence of pauses, though the exact point of each kill still
  // depends on scheduling. Thirty rounds with pauses of up to 10 ms spread the kills over the
  // steps of a save.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_us(0, 10000);

  for (int round = 0; round < 30; ++round) {
    test_support::Pipe ready;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ready.read_end.reset();
      try {
        // The child saves without end and reports once, after version 1 is complete. Each round
        // counts from 1 again, so the file may go from a high version back to a low one.
        for (int n = 1;; ++n) {
          storage.save_job_checkpoint(version("abc", n));
          if (n == 1) {
            char c = 'S';
            (void)!::write(ready.write_end.get(), &c, 1);
          }
        }
      } catch (...) {
      }
      _exit(1);
    }
    ASSERT_GT(child, 0);
    // The parent has to close its own copy of the write end. Otherwise the read below would never
    // see the end of the pipe if the child died before reporting.
    ready.write_end.reset();
    // Kill at a random moment after the first completed save of this round.
    char c = 0;
    // The result is stored and asserted only after the child has been killed and reaped, so a
    // failing round leaves no writer running.
    const bool saved_once = ::read(ready.read_end.get(), &c, 1) == 1;
    ready.read_end.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(saved_once) << "the writer failed before its first save";

    // Reading starts after waitpid, when the writer can no longer change the file. A temporary
    // file left by the kill is allowed here; the checkpoint itself must be whole.
    const std::string bytes = read_file(path);
    ASSERT_FALSE(bytes.empty()) << "round " << round;
    const JobCheckpoint read = decode_checkpoint_file(bytes);
    const std::string& cursor = read.find_endpoint("audit")->cursor();
    // stoi stops at the first character that is not a digit, so "v12xxxxxxxxxxxx" gives 12.
    // Rebuilding version 12 and comparing both value and bytes rules out a mixture of two saves.
    const int n = std::stoi(cursor.substr(1));
    EXPECT_GE(n, 1) << "round " << round;
    EXPECT_EQ(read, version("abc", n)) << "round " << round;
    EXPECT_EQ(bytes, encode_checkpoint_file(version("abc", n)));
  }
}

TEST(FileCheckpointLock, ExcludesASecondLockObjectUntilReleased) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  FileCheckpointLock first = storage.open_job_lock("abc");
  // Both objects live in one process, so the lock must tell them apart. A classic fcntl record
  // lock belongs to the process and would let the second one in.
  FileCheckpointLock second = storage.open_job_lock("abc");
  const fs::path lock_path = tmp.path() / "abc-ba7816bf.json.lock";
  EXPECT_EQ(first.lock_file_path(), lock_path);
  EXPECT_FALSE(fs::exists(lock_path));  // opening a lock touches nothing

  first.acquire();
  EXPECT_TRUE(first.is_held());
  auto cause = expect_checkpoint_error(
      [&] { second.acquire(); },
      "Sync job is already running: job_id=abc lock_path=" + lock_path.string() + ".");
  EXPECT_NE(cause, nullptr);
  EXPECT_FALSE(second.is_held());
  // Acquiring twice through one object is reported as misuse, with a message of its own, and not
  // as another run of the job.
  expect_checkpoint_error(
      [&] { first.acquire(); },
      "Sync job checkpoint lock is already acquired: job_id=abc path=" + lock_path.string() + ".");

  first.release();
  // A second release is harmless, so cleanup code may call it without asking whether the lock is
  // still held.
  first.release();
  second.acquire();  // the leftover lock file does not block
  EXPECT_TRUE(second.is_held());
  second.release();
  EXPECT_EQ(read_file(lock_path), "");
  {
    ScopedCheckpointLock scope(first);
    EXPECT_TRUE(scope.lock().is_held());
  }
  EXPECT_FALSE(first.is_held());
  // The scope has to give up the lock during unwinding too. The line after this one confirms it by
  // taking the lock through the other object.
  EXPECT_THROW(
      {
        ScopedCheckpointLock scope(first);
        throw std::runtime_error("leaving by an error");
      },
      std::runtime_error);
  EXPECT_NO_THROW(ScopedCheckpointLock{second});
}

TEST(FileCheckpointLock, UnopenableLockFileFailsToOpen) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  // The parent of the lock path is a regular file, so the open itself fails. The lock is built
  // directly because the storage would already refuse such a directory.
  const fs::path lock_path = tmp.path() / "file" / "abc.lock";
  FileCheckpointLock lock("abc", lock_path);
  EXPECT_NE(
      expect_checkpoint_error([&] { lock.acquire(); },
                              "Failed to open sync job checkpoint lock: job_id=abc lock_path=" +
                                  lock_path.string() + "."),
      nullptr);
  EXPECT_FALSE(lock.is_held());
}

// A child process that takes the job's lock, reports "L" and then obeys one
// command from the parent: "r" releases (and reports "R") and waits for the
// pipe to close; anything else keeps the lock until it is killed.
struct LockHolder {
  // Positive while there is a child to kill and reap. A test that reaps the child itself sets this
  // to 0, so that the destructor does not signal a process that has since been given the same id.
  pid_t pid = -1;
  utils::Fd to_child;
  utils::Fd from_child;

  explicit LockHolder(const fs::path& dir) {
    test_support::Pipe down, up;
    pid = ::fork();
    // The child never returns from this constructor: each path ends in _exit, or it would go on to
    // run the rest of the test a second time.
    if (pid == 0) {
      down.write_end.reset();
      up.read_end.reset();
      std::optional<FileCheckpointLock> lock;
      try {
        lock.emplace(FileCheckpointStorage(dir).open_job_lock("abc"));
        lock->acquire();
      } catch (...) {
        // Status 3 tells the parent that the lock could not be taken. No report is sent in that
        // case.
        _exit(3);
      }
      char c = 'L';
      (void)!::write(up.write_end.get(), &c, 1);
      if (::read(down.read_end.get(), &c, 1) == 1 && c == 'r') {
        lock->release();
        c = 'R';
        (void)!::write(up.write_end.get(), &c, 1);
      }
      // After a release the process stays alive until the pipe closes, so the parent can tell a
      // released lock from one freed by the holder's death.
      while (::read(down.read_end.get(), &c, 1) > 0) {
      }
      _exit(0);
    }
    to_child = std::move(down.write_end);
    from_child = std::move(up.read_end);
  }
  // Blocks until the child reports, which is how the tests wait for it without sleeping. A child
  // that died first gives 0, which matches no report.
  char next_report() const {
    char c = 0;
    return ::read(from_child.get(), &c, 1) == 1 ? c : 0;
  }
  void command(char c) const { (void)!::write(to_child.get(), &c, 1); }
  ~LockHolder() {
    to_child.reset();
    from_child.reset();
    if (pid > 0) {  // never kill(-1): that would signal every process
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(FileCheckpointLock, ExcludesAnotherProcessUntilItReleasesOrDies) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  FileCheckpointLock lock = storage.open_job_lock("abc");
  const std::string running =
      "Sync job is already running: job_id=abc lock_path=" + lock.lock_file_path().string() + ".";

  {
    LockHolder holder(tmp.path());
    ASSERT_EQ(holder.next_report(), 'L');
    expect_checkpoint_error([&] { lock.acquire(); }, running);
    holder.command('r');
    // Waiting for the report is necessary: the command returns before the child has acted on it,
    // and an acquire made too early would be refused.
    ASSERT_EQ(holder.next_report(), 'R');
    lock.acquire();
    lock.release();
  }
  {
    LockHolder holder(tmp.path());
    ASSERT_EQ(holder.next_report(), 'L');
    expect_checkpoint_error([&] { lock.acquire(); }, running);
    ASSERT_GT(holder.pid, 0);
    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);
    holder.pid = 0;
    lock.acquire();
    // Held here, so a new holder process cannot take it.
    LockHolder refused(tmp.path());
    int status = 0;
    ASSERT_EQ(::waitpid(refused.pid, &status, 0), refused.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    refused.pid = 0;  // already reaped
  }
}

// Runs `body` in a child process under the unprivileged user id 65534 and
// returns its exit status; absent when this test cannot change user.
std::optional<int> exit_status_as_another_user(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once the user id has been given up, the process may no longer change its
    // groups. Status 99 keeps a failed switch apart from the results of the body.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  // An exit status lies between 0 and 255, so -1 can't be confused with one.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FileCheckpointLock, AnotherUserCannotOpenTheLockFileToBlockTheJob) {
  TempDir tmp;
  // A checkpoints directory that others may enter, as a shared one may be.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  FileCheckpointStorage storage(tmp.path());
  FileCheckpointLock lock = storage.open_job_lock("abc");
  lock.acquire();
  lock.release();

  const fs::path lock_path = lock.lock_file_path();
  // Even a shared lock held by a stranger would keep the job from taking its exclusive one, so the
  // file must not be openable at all. Status 0 means permission was denied, 2 that the open failed
  // otherwise, and 3 that it opened but could not be locked.
  const auto status = exit_status_as_another_user([&] {
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? 0 : 2;
    return ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 1 : 3;  // 1: the job would be blocked
  });
  if (!status) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(*status, 0);
  lock.acquire();
  EXPECT_TRUE(lock.is_held());
}

TEST(FileCheckpointLock, TheHolderRemovesItsStaleTemporaryFilesAndNothingElse) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path());
  storage.save_job_checkpoint(version("abc", 1));
  // These follow the form of a temporary file of this job: a leading dot, the checkpoint's name,
  // eight characters and ".tmp".
  const std::vector<std::string> stale = {".abc-ba7816bf.json.k3x_9qz0.tmp",
                                          ".abc-ba7816bf.json.00000000.tmp"};
  // Near misses, in order: capital letters, seven characters instead of eight, text after ".tmp",
  // another job's name, no leading dot, and the checkpoint itself. Removing too much could destroy
  // another job's save in progress.
  const std::vector<std::string> kept = {
      ".abc-ba7816bf.json.ABCDEFGH.tmp",     ".abc-ba7816bf.json.k3x_9qz.tmp",
      ".abc-ba7816bf.json.k3x_9qz0.tmp.old", ".abd-3e5f9a4b.json.k3x_9qz0.tmp",
      "abc-ba7816bf.json.k3x_9qz0.tmp",      "abc-ba7816bf.json"};
  {
    // While another process holds the lock, its saves may be under way: a
    // refused acquire removes nothing.
    LockHolder holder(tmp.path());
    ASSERT_EQ(holder.next_report(), 'L');
    // The files are written after the holder has its lock, because its own acquire would already
    // have removed the stale ones.
    for (const auto& name : stale) write_file(tmp.path() / name, "{");
    for (const auto& name : kept)
      if (name != "abc-ba7816bf.json") write_file(tmp.path() / name, "{");
    FileCheckpointLock refused = storage.open_job_lock("abc");
    EXPECT_THROW(refused.acquire(), CheckpointException);
    for (const auto& name : stale) EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
  }

  FileCheckpointLock lock = storage.open_job_lock("abc");
  // The holder process is gone by now, so this acquire succeeds and does the cleanup. The exact
  // listing then shows both that the stale names went and that the others stayed.
  lock.acquire();
  std::vector<std::string> expected = kept;
  expected.push_back("abc-ba7816bf.json.lock");
  EXPECT_THAT(list_dir(tmp.path()), testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(storage.load_job_checkpoint("abc"), version("abc", 1));
}

}  // namespace
}  // namespace qls::checkpoint
