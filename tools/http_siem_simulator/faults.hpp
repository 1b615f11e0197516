// Scripted misbehaviour: faults queued through the control interface, each
// for the next request(s) of one endpoint of the simulated service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_value.hpp"

namespace qls::siem_simulator {

struct Fault {
  // Which requests it is for: "event", "ack", "health" (HEC), "bulk", "root"
  // (Elasticsearch), "ingest" (ndjson), or "*" for any.
  std::string endpoint = "*";
  int after = 0;  // requests of that endpoint let through first
  int times = 1;  // consecutive requests it applies to
  int delay_ms = 0;
  bool drop = false;  // close the connection without an answer (after the delay)
  std::optional<int> status;
  std::optional<std::string> body;         // exact body for `status`
  std::optional<std::string> retry_after;  // a Retry-After field with `status`
  std::optional<int> code;                 // HEC: the "code" of the answer to `status`
  // HEC event requests answered normally: their acknowledgement turns true
  // only after this long, or never.
  std::optional<int> ack_delay_ms;
  bool ack_never = false;
  // Bulk requests answered normally: the status forced on the item at each
  // position (null: the item as it comes); 201 and 409 are not forced.
  std::vector<std::optional<int>> items;
};

// Reads one fault object; throws std::invalid_argument naming what is wrong.
Fault parse_fault(const utils::json::Value& value);

class FaultQueue {
 public:
  // Queues one fault (an object) or several (an array); throws
  // std::invalid_argument.
  void add(const utils::json::Value& value);
  // The fault for this request of `endpoint`, if one applies: the first queued
  // for that endpoint (or "*") counts the request against its `after`, else
  // applies and counts against its `times`.
  std::optional<Fault> take(std::string_view endpoint);
  void clear() { faults_.clear(); }
  std::size_t applied() const noexcept { return applied_; }

 private:
  std::vector<Fault> faults_;
  std::size_t applied_ = 0;
};

}  // namespace qls::siem_simulator
