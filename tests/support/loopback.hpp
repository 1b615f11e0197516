// TCP on 127.0.0.1 for tests: free ports, listening and connected sockets
// (each owned by a utils::Fd), and one blocking HTTP/1.1 exchange.
#pragma once

#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace qls::test_support {

// A port on 127.0.0.1 that was free a moment ago (bound and released);
// throws std::runtime_error when none can be had.
int free_loopback_port();

// Whether something accepts a TCP connection on 127.0.0.1:`port` now.
bool accepts_connections(int port);

// A blocking TCP connection to 127.0.0.1:`port`; empty when it is refused.
utils::Fd connect_loopback(int port);

// A TCP socket listening on 127.0.0.1 at a port the kernel chose.
struct LoopbackListener {
  utils::Fd fd;
  int port = 0;
};
// `socket_flags` are added to the socket's type (SOCK_NONBLOCK, say); the
// socket is close-on-exec. Throws std::runtime_error "cannot listen".
LoopbackListener listen_on_loopback(int socket_flags = 0);

// Sends all of `data` (no SIGPIPE); stops quietly at the first failure.
void send_all(int fd, std::string_view data);
// Everything the peer sends until its end of stream (or a failure).
std::string receive_all(int fd);

// The answer of an HTTP/1.1 server: status 0 (and nothing else) when there
// was none, or no status line.
struct HttpAnswer {
  int status = 0;
  std::string head;  // the status line and the headers, without the blank line
  std::string body;
};
// Sends `request` as it stands over a fresh connection and reads the answer
// to the end of the stream.
HttpAnswer http_exchange(int port, std::string_view request);

}  // namespace qls::test_support
