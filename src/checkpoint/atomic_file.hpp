// Replacing a file atomically and durably: write a temporary file beside it,
// then rename it over the target. Until commit() succeeds the target is
// untouched, and the temporary file is removed on every other way out.
#pragma once

#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace qls::checkpoint {

// Whether `name` (a bare file name) is one that AtomicFile gives its
// temporary files for the target file named `target_name`.
bool is_temporary_file_name(std::string_view name, std::string_view target_name) noexcept;

class AtomicFile {
 public:
  // Creates "." + target name + "." + 8 random [a-z0-9_] + ".tmp" in the
  // directory open as `dir_fd` (which must stay open while the object
  // lives), exclusively and with mode 0600 (another random part is tried on
  // a clash). `target_name` is a bare file name. Throws std::system_error.
  AtomicFile(int dir_fd, std::string target_name);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a successful commit: closes and deletes the temporary file.
  ~AtomicFile();

  // Appends all of `data`. Throws std::system_error.
  void write(std::string_view data);

  // fsync, close, rename over the target; then fsyncs the directory, whose
  // failure is ignored. Throws std::system_error (the target is unchanged).
  void commit();

  const std::string& temp_name() const noexcept { return temp_name_; }

 private:
  void discard() noexcept;

  int dir_fd_;
  std::string target_name_;
  std::string temp_name_;
  utils::Fd fd_;
  bool committed_ = false;
};

}  // namespace qls::checkpoint
