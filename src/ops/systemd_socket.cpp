/*
 * Adopts at most one listening TCP socket passed by systemd, returning an empty utils::Fd when
 * there is none or it does not fit.
 */
#include "ops/systemd_socket.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstring>

#include "utils/logger.hpp"

namespace qls::ops {

utils::Fd take_systemd_metrics_socket() {
  // The argument 1 unsets the variables, so a second call finds nothing.
  const int count = ::sd_listen_fds(1);
  if (count <= 0) return {};
  const int fd = SD_LISTEN_FDS_START;
  if (::sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    utils::get_logger("ops.metrics_server")
        .error(
            "Cannot start the metrics server: socket=systemd error=descriptor {} is not a "
            "listening TCP socket",
            fd);
    return {};
  }
  return utils::Fd(fd);
}

}  // namespace qls::ops
