/*
 * Checks which folders are refused as unsafe and the exact text of the reason. A table of cases
 * builds real folders and links with chosen owners and modes in one temporary tree, and each case
 * is judged right after its own setup. Giving folders to another user takes root, so the test is
 * skipped without it.
 */
#include "utils/safe_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qls::utils {
namespace {

namespace fs = std::filesystem;

// The expected messages print this uid as "nobody", so the system's user database must give it
// that name.
constexpr uid_t NOBODY = 65534;

// A folder with exactly this mode and owner.
void make_dir(const fs::path& path, mode_t mode, uid_t owner = 0) {
  // Creates missing parents too, but sets the mode and owner of the last folder only. On a folder
  // that already exists it just changes these two.
  fs::create_directories(path);
  // The umask can take bits away from a mode given at creation but not from chmod, so 0777 really
  // becomes 0777.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void make_link(const fs::path& target, const fs::path& link, uid_t owner = 0) {
  fs::create_symlink(target, link);
  // lchown changes the link itself; chown would follow it and change the owner of the target.
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// Fits only folders owned by NOBODY, and names uid 0 because the test runs as root.
std::string others_folder(const fs::path& path, const std::string& mode) {
  return "unsafe_path=" + path.string() + " owner=65534(nobody) mode=" + mode +
         ": it belongs to neither root nor the program's user (uid 0)";
}

TEST(SafeDirectory, FollowsOpenSshStrictModesFromTheRootDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  test_support::TempDir temp("qls-safe-dir");
  const fs::path t = temp.path();
  struct Case {
    std::string name;
    std::function<void()> setup;
    fs::path dir;
    // No value means that the folder is accepted.
    std::optional<std::string> expected;
  };
  // The order matters, because later cases use what earlier ones made: "own" and "theirs" serve as
  // link targets, and "tmp" holds the folders and the link of the sticky cases.
  const std::vector<Case> cases = {
      {"own folder", [&] { make_dir(t / "own", 0700); }, t / "own", std::nullopt},
      {"what does not exist yet is ours to create", [] {}, t / "own" / "new" / "deeper",
       std::nullopt},
      {"another user's folder", [&] { make_dir(t / "theirs", 0700, NOBODY); }, t / "theirs",
       others_folder(t / "theirs", "0700")},
      {"a missing folder below another user's", [] {}, t / "theirs" / "new",
       others_folder(t / "theirs", "0700")},
      {"group may write", [&] { make_dir(t / "group", 0770); }, t / "group",
       "unsafe_path=" + (t / "group").string() +
           " owner=0(root) mode=0770: group or others can write to it"},
      {"sticky and open to all: not for the state itself", [&] { make_dir(t / "tmp", 01777); },
       t / "tmp",
       "unsafe_path=" + (t / "tmp").string() +
           " owner=0(root) mode=1777: group or others can write to it"},
      {"own folder in a sticky one open to all", [&] { make_dir(t / "tmp" / "mine", 0700); },
       t / "tmp" / "mine", std::nullopt},
      {"another user made it first in the sticky one",
       [&] { make_dir(t / "tmp" / "planted", 0777, NOBODY); }, t / "tmp" / "planted",
       others_folder(t / "tmp" / "planted", "0777")},
      {"own folder in one open to all, not sticky",
       [&] {
         // This call also creates "open" as a parent; the next one opens it to all. The reason
         // must then name "open", not the well-kept "mine" inside it.
         make_dir(t / "open" / "mine", 0700);
         make_dir(t / "open", 0777);
       },
       t / "open" / "mine",
       "unsafe_path=" + (t / "open").string() +
           " owner=0(root) mode=0777: group or others can write to it and it is not sticky"},
      {"another user's link at the folder path",
       [&] { make_link(t / "own", t / "tmp" / "link", NOBODY); }, t / "tmp" / "link",
       "unsafe_path=" + (t / "tmp" / "link").string() +
           " owner=65534(nobody) mode=0777: it is a symbolic link that belongs to neither root "
           "nor the program's user (uid 0)"},
      {"own link to an own folder", [&] { make_link(t / "own", t / "own-link"); }, t / "own-link",
       std::nullopt},
      {"own link to another user's folder, relative and through ..",
       [&] { make_link("../theirs", t / "own" / "up"); }, t / "own" / "up" / "sub",
       others_folder(t / "theirs", "0700")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // The reason names the folder at fault, which may not be the one asked about. For own/up/sub,
    // the link leads through ../theirs to the other user's folder; "sub" does not exist, so
    // "theirs" is reported.
    EXPECT_EQ(unsafe_directory_reason(c.dir), c.expected);
  }
  // "group" still has mode 0770 from the table, so there is a reason to dereference.
  EXPECT_EQ(unsafe_directory_message("Logs directory", t / "group"),
            "Logs directory is not safe to use: path=" + (t / "group").string() + " " +
                *unsafe_directory_reason(t / "group") + ".");
}

}  // namespace
}  // namespace qls::utils
