/*
 * Locates the running executable's directory, places the default directories under it, and checks
 * or makes instance names. root_dir works its path out once, and the directory functions join to
 * it on each call. default_instance_id tests each host character with is_valid_instance_id, so
 * both share one character set.
 */
#include "definitions.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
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

namespace qls {

bool is_valid_instance_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string default_instance_id() {
  char host[256] = {};
  // The buffer's last byte is held back and stays zero, so a host name that fills it still ends
  // properly.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "host");
  std::string name(host);
  for (char& c : name)
    if (!is_valid_instance_id(std::string_view(&c, 1))) c = '_';
  const std::string pid = "-" + std::to_string(::getpid());
  // The process id stays whole: with "-12345" (6 characters) the host name keeps at most 122.
  if (name.size() + pid.size() > 128) name.resize(128 - pid.size());
  return name + pid;
}

}  // namespace qls
