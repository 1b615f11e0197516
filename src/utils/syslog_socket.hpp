// A client of the local syslog daemon's unix socket.
#pragma once

#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace qls::utils {

// Connects to a unix socket, as a datagram socket first and a stream socket
// second. A socket that cannot be reached now is no error: every send that
// finds no connection, or whose send fails, connects again once. Not
// thread-safe: the owner serialises.
class UnixSyslogSocket {
 public:
  // Throws std::system_error when no socket can be made for the path at all
  // (a path too long for a unix socket address).
  explicit UnixSyslogSocket(std::string socket_path);
  ~UnixSyslogSocket();
  UnixSyslogSocket(const UnixSyslogSocket&) = delete;
  UnixSyslogSocket& operator=(const UnixSyslogSocket&) = delete;

  // Sends the bytes as one message, exactly as given. Throws
  // std::system_error when neither the current nor a new connection takes it.
  void send(std::string_view message);

  void close() noexcept;
  bool connected() const noexcept { return fd_.is_open(); }

 private:
  void connect();

  std::string socket_path_;
  Fd fd_;
  bool stream_ = false;
};

}  // namespace qls::utils
