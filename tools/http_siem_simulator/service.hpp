// One simulated receiver behind the simulator's sockets: it turns a request
// into an answer and keeps what it took, for the control interface to show.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults.hpp"
#include "http_wire.hpp"

namespace qls::siem_simulator {

// What the request log keeps of one request to the service.
struct Exchange {
  std::size_t connection = 0;  // 1-based, in order of acceptance
  std::string method;
  std::string target;
  std::string content_type;
  std::string channel;  // HEC
  std::size_t body_bytes = 0;
  int status = 0;  // 0: dropped without an answer
  // Events (HEC), bulk items or lines (ndjson) the request carried.
  std::size_t items = 0;
};

struct ServiceOptions {
  std::string token;                 // the accepted token
  bool require_token = true;         // ndjson: refuse requests without the Bearer token
  std::string path_prefix;           // served below this path ("" for the root)
  bool store = true;                 // false: count what arrives, keep nothing (benchmarks)
  bool acknowledgement = false;      // HEC: indexer acknowledgement on the token
  std::vector<std::string> indexes;  // HEC: indexes the token may name (empty: any)
};

class Service {
 public:
  virtual ~Service() = default;
  // Answers a request whose path is below the prefix (the prefix removed in
  // `path`); fills the exchange's channel and items.
  virtual Reply handle(const Request& request, std::string_view path, Exchange& exchange) = 0;
  // The kind's own control paths (GET /__control/events, ...); absent for
  // other paths.
  virtual std::optional<Reply> control(const Request& request) = 0;
  // The kind's members of the stats object, each followed by a comma.
  virtual std::string stats_members() const = 0;
  // Forgets everything taken.
  virtual void reset() = 0;
};

// A JSON answer.
Reply json_reply(int status, std::string body);

// The receivers: "splunk_hec", "elasticsearch", "ndjson".
std::unique_ptr<Service> make_hec_service(const ServiceOptions& options, FaultQueue& faults);
std::unique_ptr<Service> make_bulk_service(const ServiceOptions& options, FaultQueue& faults);
std::unique_ptr<Service> make_ndjson_service(const ServiceOptions& options, FaultQueue& faults);

}  // namespace qls::siem_simulator
