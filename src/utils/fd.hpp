// File descriptors and the rules every system call on them keeps: each
// descriptor has one owner (Fd) that closes it on every way out, a call
// interrupted by a signal is made again (retry_on_eintr), and a failure is
// reported as a std::system_error carrying errno (throw_errno).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qls::utils {

// Throws std::system_error(error, generic_category(), what).
[[noreturn]] void throw_errno(int error, const std::string& what);
// As above with the current errno.
[[noreturn]] void throw_errno(const std::string& what);

// Makes `call` (a system call returning -1 and setting errno on failure)
// again while it fails with EINTR; returns its last result.
template <typename Call>
auto retry_on_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Writes all of `data` to `fd`, going on after short writes and
// interruptions. Returns 0, or the errno of the failure (EIO for a write that
// makes no progress).
int write_all(int fd, std::string_view data) noexcept;

// Appends everything `fd` still has to read to `out`. Returns 0, or the errno
// of the failure (`out` then holds what was read before it); EFBIG once more
// than `limit` bytes were read (a file that does not end, such as a device,
// stops there too).
int read_all(int fd, std::string& out, std::size_t limit = std::string::npos) noexcept;

// open(2) with O_CLOEXEC and O_NOFOLLOW added: a symbolic link as the last
// component of `path` is never followed, the call fails with ELOOP instead.
// Returns the descriptor or -1 (errno set).
int open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept;
// The same for `path` taken from the directory open as `dir_fd` (openat(2);
// AT_FDCWD for the working directory).
int open_no_follow_at(int dir_fd, const std::filesystem::path& path, int flags,
                      mode_t mode = 0) noexcept;

// Throws std::system_error(error) for a failed open of `path` whose text is
// "{what} {path}", and "{what} {path}: it is a symbolic link" for the ELOOP of
// open_no_follow.
[[noreturn]] void throw_open_error(int error, std::string_view what,
                                   const std::filesystem::path& path);

// Creates `path` and each missing parent with mode exactly 0700, whatever the
// creation mask; directories that exist already are left as they are.
// Returns the first failure, or no error (also when `path` exists as
// something else than a directory: callers check what is there).
std::error_code create_private_directories(const std::filesystem::path& path);

// Owns one open file descriptor (or none, -1) and closes it when destroyed.
// Move-only.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing; the object is empty afterwards.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, ignoring a failure, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close() reports (a write error that only the
  // close sees): 0 or errno. The object is empty afterwards either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// open_no_follow for a path that must name a regular file: opened with
// O_NONBLOCK, so that a FIFO or a device there never holds the call, checked
// with fstat and made blocking again. Throws std::system_error as
// throw_open_error does, and "{what} {path}: it is a FIFO, not a regular file"
// (a directory, a socket, a device; EINVAL) for anything else.
Fd open_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                     std::string_view what);
// The same for `name` taken from the directory open as `dir_fd`; messages
// show `shown` (the path the caller knows the file by).
Fd open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                        const std::filesystem::path& shown, int flags, mode_t mode,
                        std::string_view what);

}  // namespace qls::utils
