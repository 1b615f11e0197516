/*
 * Places the default directories beside the running executable. Its location is worked out once
 * and kept; if the link cannot be read, the working directory at that first call serves instead.
 */
#include "definitions.hpp"

#include <unistd.h>

#include <climits>
#include <system_error>

namespace qls {

const std::filesystem::path& root_dir() {
  static const std::filesystem::path root = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute("quvela-log-sync");
    return exe.parent_path();
  }();
  return root;
}

std::filesystem::path default_config_dir_path() { return root_dir() / "config"; }
std::filesystem::path default_logs_dir_path() { return root_dir() / "logs"; }
std::filesystem::path default_checkpoints_dir_path() { return root_dir() / "checkpoints"; }

}  // namespace qls
