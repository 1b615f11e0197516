#include "checkpoint/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace qls::checkpoint {

namespace {

constexpr std::string_view RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t RANDOM_PART_LENGTH = 8;
constexpr int MAX_NAME_ATTEMPTS = 100;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string random_part() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, RANDOM_ALPHABET.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < RANDOM_PART_LENGTH; ++i) out += RANDOM_ALPHABET[pick(engine)];
  return out;
}

void fsync_directory(const std::filesystem::path& dir) noexcept {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

AtomicFile::AtomicFile(const std::filesystem::path& target_path) : target_path_(target_path) {
  const std::filesystem::path dir = target_path_.parent_path();
  const std::string name = target_path_.filename().string();
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    std::filesystem::path candidate = dir / ("." + name + "." + random_part() + ".tmp");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      fd_ = fd;
      temp_path_ = std::move(candidate);
      // The creation mask may only have removed bits; the result must be exactly 0600.
      if (::fchmod(fd_, 0600) != 0) {
        int saved = errno;
        discard();
        errno = saved;
        throw_errno("chmod temporary file");
      }
      return;
    }
    if (errno != EEXIST) throw_errno("create temporary file");
  }
  throw std::system_error(EEXIST, std::generic_category(), "create temporary file");
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    (void)::unlink(temp_path_.c_str());  // already gone is fine
  }
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write temporary file");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write temporary file");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "commit temporary file");
  if (::fsync(fd_) != 0) throw_errno("fsync temporary file");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_errno("close temporary file");
  if (::rename(temp_path_.c_str(), target_path_.c_str()) != 0) throw_errno("rename temporary file");
  committed_ = true;
  fsync_directory(target_path_.parent_path().empty() ? "." : target_path_.parent_path());
}

}  // namespace qls::checkpoint
