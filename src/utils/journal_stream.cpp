/*
 * Compares the device and inode numbers given as text with those fstat reports for a descriptor;
 * the overload without text reads the environment on each call.
 */
#include "utils/journal_stream.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace qls::utils {

namespace {

// The whole text must be one number: "12x" stops the conversion before the end and is refused, as
// are a sign and a value too large for the type.
bool read_number(std::string_view text, std::uintmax_t& value) noexcept {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool is_journal_stream(int fd, std::string_view journal_stream) noexcept {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t device = 0, inode = 0;
  if (!read_number(journal_stream.substr(0, colon), device) ||
      !read_number(journal_stream.substr(colon + 1), inode))
    return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<std::uintmax_t>(status.st_dev) == device &&
         static_cast<std::uintmax_t>(status.st_ino) == inode;
}

bool is_journal_stream(int fd) noexcept {
  const char* value = std::getenv("JOURNAL_STREAM");
  return value && is_journal_stream(fd, value);
}

}  // namespace qls::utils
