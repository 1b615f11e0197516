#include "utils/fd.hpp"

#include <unistd.h>

#include <system_error>

namespace qls::utils {

void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void throw_errno(const std::string& what) { throw_errno(errno, what); }

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_all(int fd, std::string& out) noexcept {
  char buffer[65536];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    try {
      out.append(buffer, static_cast<std::size_t>(n));
    } catch (...) {
      return ENOMEM;
    }
  }
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux releases the descriptor even when close fails (EINTR included), so
  // it is never closed twice.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace qls::utils
