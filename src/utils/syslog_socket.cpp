#include "utils/syslog_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qls::utils {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

sockaddr_un make_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw_errno(ENAMETOOLONG, "Invalid unix socket path " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int connect_as(const sockaddr_un& address, int type) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace

UnixSyslogSocket::UnixSyslogSocket(std::string socket_path) : socket_path_(std::move(socket_path)) {
  make_address(socket_path_);
  try {
    connect();
  } catch (const std::system_error&) {
    // Unreachable for now: the next send tries again.
  }
}

UnixSyslogSocket::~UnixSyslogSocket() { close(); }

void UnixSyslogSocket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UnixSyslogSocket::connect() {
  close();
  sockaddr_un address = make_address(socket_path_);
  int fd = connect_as(address, SOCK_DGRAM);
  stream_ = false;
  if (fd < 0) {
    fd = connect_as(address, SOCK_STREAM);
    stream_ = true;
  }
  if (fd < 0) throw_errno(-fd, "Cannot connect to " + socket_path_);
  fd_ = fd;
}

void UnixSyslogSocket::send(std::string_view message) {
  auto send_once = [&]() -> int {
    std::string_view rest = message;
    do {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // A datagram goes out whole or not at all.
      if (!stream_) return 0;
      rest.remove_prefix(static_cast<std::size_t>(n));
    } while (!rest.empty());
    return 0;
  };
  if (fd_ >= 0 && send_once() == 0) return;
  connect();
  if (int error = send_once(); error != 0) {
    close();
    throw_errno(error, "Cannot send to " + socket_path_);
  }
}

}  // namespace qls::utils
