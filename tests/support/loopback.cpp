#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

namespace qls::test_support {
namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// The socket bound to 127.0.0.1 at a port the kernel chose, and the port.
LoopbackListener bind_loopback(int socket_flags) {
  LoopbackListener bound{
      utils::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0))};
  // Port 0 lets the kernel choose; getsockname then overwrites address with the real port, which
  // is read back below.
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (!bound.fd.is_open() ||
      ::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return {};
  bound.port = ntohs(address.sin_port);
  return bound;
}

}  // namespace

int free_loopback_port() {
  // The socket closes on return, so another process may take the port before the caller binds it.
  const LoopbackListener bound = bind_loopback(0);
  if (!bound.fd.is_open()) throw std::runtime_error("cannot find a free port");
  return bound.port;
}

bool accepts_connections(int port) { return connect_loopback(port).is_open(); }

utils::Fd connect_loopback(int port) {
  utils::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(port);
  if (!fd.is_open() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

LoopbackListener listen_on_loopback(int socket_flags) {
  LoopbackListener listener = bind_loopback(socket_flags);
  if (!listener.fd.is_open() || ::listen(listener.fd.get(), 16) != 0)
    throw std::runtime_error("cannot listen");
  return listener;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, so the loop drops what was sent and goes on with the
    // rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string receive_all(int fd) {
  std::string received;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  return received;
}

HttpAnswer http_exchange(int port, std::string_view request) {
  const utils::Fd fd = connect_loopback(port);
  if (!fd.is_open()) return {};
  send_all(fd.get(), request);
  const std::string raw = receive_all(fd.get());
  const auto split = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || split == std::string::npos) return {};
  HttpAnswer answer;
  // "HTTP/1.1 " fills indexes 0 to 8, so the status starts at 9: "HTTP/1.1 200 OK" gives 200.
  // Three characters that do not start with a number make std::stoi throw.
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  return answer;
}

}  // namespace qls::test_support
