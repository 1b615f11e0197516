// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes (kept when QLS_KEEP_E2E_DIRS is set,
// for looking at a failed test's files).
#pragma once

#include <filesystem>
#include <string_view>

namespace qls::test_support {

class TempDir {
 public:
  // Who may enter the directory: its owner only (mkdtemp's 0700), or every
  // user (0755, for a program under test that runs as another user).
  enum class Access { owner, everyone };

  // The directory's name starts with `prefix`; throws std::runtime_error when
  // it cannot be made.
  explicit TempDir(std::string_view prefix = "qls-test", Access access = Access::owner);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qls::test_support
