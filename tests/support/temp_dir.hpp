// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace qls::test_support {

class TempDir {
 public:
  // The directory's name starts with `prefix`; throws std::runtime_error when
  // it cannot be made.
  explicit TempDir(std::string_view prefix = "qls-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qls::test_support
