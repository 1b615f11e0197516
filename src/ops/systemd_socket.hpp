// The socket that systemd binds for the metrics server (socket activation:
// the quvela-log-sync.socket unit), handed to the process as LISTEN_FDS.
#pragma once

#include "utils/fd.hpp"

namespace qls::ops {

// The listening TCP socket systemd passed to this process (the first of
// LISTEN_FDS, when LISTEN_PID names this process); empty without one. The
// variables leave the environment either way. A passed descriptor that is
// not a listening TCP socket is logged at ERROR ("Cannot start the metrics
// server: socket=systemd error=...") and left alone.
utils::Fd take_systemd_metrics_socket();

}  // namespace qls::ops
