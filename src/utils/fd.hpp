// File descriptors and the rules every system call on them keeps: each
// descriptor has one owner (Fd) that closes it on every way out, a call
// interrupted by a signal is made again (retry_on_eintr), and a failure is
// reported as a std::system_error carrying errno (throw_errno).
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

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
// of the failure (`out` then holds what was read before it).
int read_all(int fd, std::string& out) noexcept;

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

}  // namespace qls::utils
