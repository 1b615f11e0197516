/*
 * Wraps the system calls that open, create, read, write and close files. Every open here goes
 * through open_no_follow_at, and open_regular_file_at then examines the opened descriptor before
 * handing it over in an Fd. The read, write and close functions return errno values and don't
 * throw, create_private_directories returns an error code, and the regular-file opens throw.
 */
#include "utils/fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace qls::utils {

void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void throw_errno(const std::string& what) { throw_errno(errno, what); }

int open_no_follow(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
  return open_no_follow_at(AT_FDCWD, path, flags, mode);
}

int open_no_follow_at(int dir_fd, const std::filesystem::path& path, int flags,
                      mode_t mode) noexcept {
  return retry_on_eintr(
      [&] { return ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode); });
}

void throw_open_error(int error, std::string_view what, const std::filesystem::path& path) {
  if (error == ELOOP)
    throw_errno(error, fmt::format("{} {}: it is a symbolic link", what, path.string()));
  throw_errno(error, fmt::format("{} {}", what, path.string()));
}

namespace {

std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "something else";
}

[[noreturn]] void throw_not_regular(mode_t mode, std::string_view what,
                                    const std::filesystem::path& path) {
  throw_errno(EINVAL, fmt::format("{} {}: it is {}, not a regular file", what, path.string(),
                                  file_kind(mode)));
}

}  // namespace

Fd open_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                     std::string_view what) {
  return open_regular_file_at(AT_FDCWD, path, path, flags, mode, what);
}

Fd open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                        const std::filesystem::path& path, int flags, mode_t mode,
                        std::string_view what) {
  Fd fd(open_no_follow_at(dir_fd, name, flags | O_NONBLOCK, mode));
  struct stat st {};
  if (!fd.is_open()) {
    // Saved first, because the fstatat below may overwrite errno.
    const int error = errno;
    // A FIFO without a reader refuses a non-blocking open for writing
    // (ENXIO), a directory one for writing (EISDIR): say what is there.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode))
      throw_not_regular(st.st_mode, what, path);
    throw_open_error(error, what, path);
  }
  // Asks the descriptor, not the name: the name could refer to another file by now, while the
  // descriptor stays on the one opened.
  if (::fstat(fd.get(), &st) != 0) throw_errno(fmt::format("{} {}", what, path.string()));
  if (!S_ISREG(st.st_mode)) throw_not_regular(st.st_mode, what, path);
  // O_NONBLOCK stays if the caller asked for it. Otherwise the current status flags are read
  // first, so that clearing this one keeps the others, such as O_APPEND.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
      throw_errno(fmt::format("{} {}", what, path.string()));
  }
  return fd;
}

std::error_code create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // For "/a/b" the prefix grows as "/", "/a", "/a/b". Parts that name no new directory are
    // passed over, among them the empty part that a trailing slash leaves.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // Creating first and accepting EEXIST leaves no gap between a test and the creation. The chmod
    // is reached only for a directory made by this call.
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The mask can only have removed bits; make it exactly owner-only.
      if (::chmod(prefix.c_str(), 0700) != 0) return {errno, std::generic_category()};
    } else if (errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  return {};
}

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    // Without this, a write that keeps returning 0 would loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_all(int fd, std::string& out, std::size_t limit) noexcept {
  char buffer[65536];
  const std::size_t start = out.size();
  for (;;) {
    // Tested before each read, so `out` may grow past the limit by up to one buffer. Exactly
    // `limit` bytes still pass: the next read returns 0 and ends the loop.
    if (out.size() - start > limit) return EFBIG;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    // An exception leaving a noexcept function would end the program, so a failed append becomes
    // an error value.
    try {
      out.append(buffer, static_cast<std::size_t>(n));
    } catch (...) {
      return ENOMEM;
    }
  }
}

void Fd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it, or the object would own a closed
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  // Ownership goes first, so the destructor finds nothing left to close. An empty object reports
  // success.
  const int fd = release();
  if (fd < 0) return 0;
  // Linux releases the descriptor even when close fails (EINTR included), so
  // it is never closed twice.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace qls::utils
