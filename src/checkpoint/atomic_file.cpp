/*
 * Replaces a file by filling a sibling created in the same directory and renaming it over the
 * target. The constructor creates the sibling, write() appends to it, and commit() syncs, closes
 * and renames it; the committed_ flag then keeps the destructor from unlinking anything. File
 * names are resolved against the caller's directory descriptor. The name builder and the name
 * matcher share one alphabet and length, so a leftover can be recognised by its name alone.
 */
#include "checkpoint/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "utils/fd.hpp"

namespace qls::checkpoint {

namespace {

constexpr std::string_view RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t RANDOM_PART_LENGTH = 8;
constexpr int MAX_NAME_ATTEMPTS = 100;

std::string random_part() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, RANDOM_ALPHABET.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < RANDOM_PART_LENGTH; ++i) out += RANDOM_ALPHABET[pick(engine)];
  return out;
}

}  // namespace

bool is_temporary_file_name(std::string_view name, std::string_view target_name) noexcept {
  constexpr std::string_view SUFFIX = ".tmp";
  // The exact length is checked first, so the indexing and substr calls below stay in range. For
  // the target "a.json" it is 1 + 6 + 1 + 8 + 4 = 20.
  if (name.size() != 1 + target_name.size() + 1 + RANDOM_PART_LENGTH + SUFFIX.size()) return false;
  if (name[0] != '.' || name.substr(1, target_name.size()) != target_name) return false;
  name.remove_prefix(1 + target_name.size());
  if (name[0] != '.' || !name.ends_with(SUFFIX)) return false;
  const std::string_view random = name.substr(1, RANDOM_PART_LENGTH);
  return random.find_first_not_of(RANDOM_ALPHABET) == std::string_view::npos;
}

AtomicFile::AtomicFile(int dir_fd, std::string target_name)
    : dir_fd_(dir_fd), target_name_(std::move(target_name)) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    std::string candidate = "." + target_name_ + "." + random_part() + ".tmp";
    utils::Fd fd(utils::open_no_follow_at(dir_fd_, candidate, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (fd.is_open()) {
      fd_ = std::move(fd);
      temp_name_ = std::move(candidate);
      // The creation mask may only have removed bits; the result must be exactly 0600.
      if (::fchmod(fd_.get(), 0600) != 0) {
        const int error = errno;
        // A throwing constructor never reaches the destructor, so the file is removed here; errno
        // was copied first because closing and unlinking may overwrite it.
        discard();
        utils::throw_errno(error, "chmod temporary file");
      }
      return;
    }
    // Only a name clash is worth another random part; any other error ends the loop at once.
    if (errno != EEXIST) utils::throw_errno("create temporary file");
  }
  throw std::system_error(EEXIST, std::generic_category(), "create temporary file");
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
  fd_.reset();
  if (!temp_name_.empty()) {
    (void)::unlinkat(dir_fd_, temp_name_.c_str(), 0);  // already gone is fine
  }
}

void AtomicFile::write(std::string_view data) {
  if (!fd_.is_open()) utils::throw_errno(EBADF, "write temporary file");
  if (const int error = utils::write_all(fd_.get(), data))
    utils::throw_errno(error, "write temporary file");
}

void AtomicFile::commit() {
  if (!fd_.is_open()) utils::throw_errno(EBADF, "commit temporary file");
  if (::fsync(fd_.get()) != 0) utils::throw_errno("fsync temporary file");
  // A close error must surface before the rename, while the target still has its old content.
  if (const int error = fd_.close()) utils::throw_errno(error, "close temporary file");
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0)
    utils::throw_errno("rename temporary file");
  committed_ = true;
  (void)::fsync(dir_fd_);
}

}  // namespace qls::checkpoint
