/*
 * Delivers messages to a unix socket path and copes with a peer that is absent at first or goes
 * away later. The path is checked and a first connection tried at construction. After that send()
 * uses the open descriptor and, when there is none or it fails, goes through connect() once before
 * it reports an error. connect() also records which kind of socket answered, and send() relies on
 * that to decide whether a short write has to be continued.
 */
#include "utils/syslog_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "utils/fd.hpp"

namespace qls::utils {

namespace {

sockaddr_un make_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw_errno(ENAMETOOLONG, "Invalid unix socket path " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The connected socket, or an empty Fd with `error` set.
Fd connect_as(const sockaddr_un& address, int type, int& error) {
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.is_open() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Read before `fd` is destroyed, since closing it can change errno.
    error = errno;
    return Fd();
  }
  return fd;
}

}  // namespace

UnixSyslogSocket::UnixSyslogSocket(std::string socket_path) : socket_path_(std::move(socket_path)) {
  // Outside the try block, so a bad path reaches the caller while a failed connection does not.
  make_address(socket_path_);
  try {
    connect();
  } catch (const std::system_error&) {
    // Unreachable for now: the next send tries again.
  }
}

UnixSyslogSocket::~UnixSyslogSocket() { close(); }

void UnixSyslogSocket::close() noexcept { fd_.reset(); }

void UnixSyslogSocket::connect() {
  close();
  sockaddr_un address = make_address(socket_path_);
  int error = 0;
  Fd fd = connect_as(address, SOCK_DGRAM, error);
  stream_ = false;
  if (!fd.is_open()) {
    fd = connect_as(address, SOCK_STREAM, error);
    stream_ = true;
  }
  // By now `error` is that of the stream attempt, which overwrote the one from the datagram
  // attempt.
  if (!fd.is_open()) throw_errno(error, "Cannot connect to " + socket_path_);
  fd_ = std::move(fd);
}

void UnixSyslogSocket::send(std::string_view message) {
  auto send_once = [&]() -> int {
    std::string_view rest = message;
    // Tested at the end, so an empty message still makes one send call.
    do {
      const ssize_t n =
          retry_on_eintr([&] { return ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL); });
      if (n < 0) return errno;
      // A datagram goes out whole or not at all.
      if (!stream_) return 0;
      rest.remove_prefix(static_cast<std::size_t>(n));
    } while (!rest.empty());
    return 0;
  };
  if (fd_.is_open() && send_once() == 0) return;
  connect();
  if (int error = send_once(); error != 0) {
    close();
    throw_errno(error, "Cannot send to " + socket_path_);
  }
}

}  // namespace qls::utils
