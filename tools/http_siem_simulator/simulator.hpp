// The simulator without its sockets: the control interface (faults, the
// request log, statistics, reset) in front of one simulated receiver.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>

#include "faults.hpp"
#include "http_wire.hpp"
#include "service.hpp"

namespace qls::siem_simulator {

class Simulator {
 public:
  // `make` builds the receiver on the simulator's fault queue.
  Simulator(const ServiceOptions& options,
            std::unique_ptr<Service> (*make)(const ServiceOptions&, FaultQueue&));

  // Answers a request that arrived on `connection`; with `control_only` (the
  // plain control port) only the control paths are served.
  Reply handle(const Request& request, std::size_t connection, bool control_only);

  // A new connection (its number, 1-based), and TLS handshakes refused.
  std::size_t on_connection(bool tls);
  void on_handshake_failure() { ++handshake_failures_; }

 private:
  Reply control(const Request& request);
  std::string stats() const;
  std::string request_log() const;

  const std::string path_prefix_;
  FaultQueue faults_;
  std::unique_ptr<Service> service_;
  std::deque<Exchange> log_;
  std::map<int, std::size_t> statuses_;
  std::size_t requests_ = 0;
  std::size_t connections_ = 0;
  std::size_t tls_connections_ = 0;
  std::size_t handshake_failures_ = 0;
};

}  // namespace qls::siem_simulator
