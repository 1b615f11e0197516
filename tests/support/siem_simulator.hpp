// tools/http_siem_simulator run for a test: a Splunk HEC, Elasticsearch bulk
// or NDJSON receiver on free loopback ports, driven through its plain control
// port, stopped by its process id with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "utils/json_value.hpp"

namespace qls::test_support {

class SiemSimulator {
 public:
  // Starts `--kind kind` with `extra` options (TLS, token, ...) and waits
  // until both ports are written; throws std::runtime_error when it exits or
  // does not listen within 10 s.
  SiemSimulator(std::string_view kind, std::vector<std::string> extra = {});
  ~SiemSimulator();
  SiemSimulator(const SiemSimulator&) = delete;
  SiemSimulator& operator=(const SiemSimulator&) = delete;

  int port() const noexcept { return port_; }
  int control_port() const noexcept { return control_port_; }
  pid_t pid() const noexcept { return pid_; }

  // One request to the control port; throws std::runtime_error unless it
  // answers 200. Returns the answer's JSON.
  utils::json::Value control(std::string_view method, std::string_view path,
                             std::string_view body = {}) const;
  // POST /__control/faults with `faults` (a JSON object or array).
  void fault(std::string_view faults) const { control("POST", "/__control/faults", faults); }
  utils::json::Value stats() const { return control("GET", "/__control/stats"); }
  // The request log, and one number of its stats.
  utils::json::Value requests() const { return control("GET", "/__control/requests"); }
  std::int64_t stat(std::string_view name) const;
  // Its standard error, for failure messages.
  std::string diagnostics() const;

 private:
  TempDir temp_{"qls-siem-sim"};
  int port_ = 0;
  int control_port_ = 0;
  pid_t pid_ = -1;
};

// One plain HTTP/1.1 request (Connection: close) to 127.0.0.1:port.
HttpAnswer http_request(int port, std::string_view method, std::string_view target,
                        std::string_view body = {}, std::vector<std::string> headers = {});

}  // namespace qls::test_support
