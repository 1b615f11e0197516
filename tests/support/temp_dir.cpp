/*
 * Makes a uniquely named directory with mkdtemp and removes it with its content on destruction,
 * where errors are swallowed because a destructor must not throw.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qls::test_support {

TempDir::TempDir(std::string_view prefix, Access access) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's in place, so afterwards `pattern` is the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (access == Access::everyone) {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ec);
    if (ec) throw std::runtime_error("cannot open " + path_.string() + " to every user");
  }
}

TempDir::~TempDir() {
  if (std::getenv("QLS_KEEP_E2E_DIRS")) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qls::test_support
