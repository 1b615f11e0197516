/*
 * Turns JSON descriptions of scripted faults into Fault records and hands them to matching
 * requests, oldest first. FaultQueue::add parses its input through parse_fault and appends the
 * result to the queue. FaultQueue::take then searches that queue for an endpoint and uses up the
 * counters kept in the queued record. Because take changes those counters, a request that asks
 * twice counts as two requests.
 */
#include "faults.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace qls::siem_simulator {
namespace {

namespace json = utils::json;

int integer(const json::Value& v, const std::string& name) {
  const auto n = v.is_integer() ? v.as_int64() : std::nullopt;
  // The upper bound keeps the cast below within a 32-bit int; a value that as_int64 cannot give is
  // refused here too.
  if (!n || *n < 0 || *n > 1'000'000'000)
    throw std::invalid_argument(name + " must be a whole number from 0.");
  return static_cast<int>(*n);
}

std::string text(const json::Value& v, const std::string& name) {
  if (!v.is_string()) throw std::invalid_argument(name + " must be a string.");
  return v.as_string();
}

bool flag(const json::Value& v, const std::string& name) {
  if (!v.is_bool()) throw std::invalid_argument(name + " must be true or false.");
  return v.as_bool();
}

}  // namespace

Fault parse_fault(const json::Value& value) {
  if (!value.is_object()) throw std::invalid_argument("A fault must be a JSON object.");
  static constexpr std::array<std::string_view, 5> endpoints = {"event", "ack", "health", "bulk",
                                                                "root"};
  // Fields not named keep the defaults of Fault, so an empty object is a fault for any endpoint
  // that applies once.
  Fault f;
  for (const auto& [name, v] : value.as_object()) {
    if (name == "endpoint") {
      f.endpoint = text(v, name);
      if (f.endpoint != "*" && f.endpoint != "ingest" &&
          std::find(endpoints.begin(), endpoints.end(), f.endpoint) == endpoints.end())
        throw std::invalid_argument("Unknown endpoint: " + f.endpoint + ".");
    } else if (name == "after") {
      f.after = integer(v, name);
    } else if (name == "times") {
      f.times = integer(v, name);
      if (f.times < 1) throw std::invalid_argument("times must be at least 1.");
    } else if (name == "delay_ms") {
      f.delay_ms = integer(v, name);
    } else if (name == "drop") {
      f.drop = flag(v, name);
    } else if (name == "status") {
      f.status = integer(v, name);
      if (*f.status < 100 || *f.status > 599)
        throw std::invalid_argument("status must be from 100 to 599.");
    } else if (name == "body") {
      f.body = text(v, name);
    } else if (name == "retry_after") {
      f.retry_after = text(v, name);
    } else if (name == "code") {
      f.code = integer(v, name);
    } else if (name == "ack_delay_ms") {
      f.ack_delay_ms = integer(v, name);
    } else if (name == "ack_never") {
      f.ack_never = flag(v, name);
    } else if (name == "items") {
      if (!v.is_array()) throw std::invalid_argument("items must be an array.");
      // A null keeps its place in the list: [null, 429] leaves item 0 alone and gives item 1
      // status 429.
      for (const json::Value& item : v.as_array())
        f.items.push_back(item.is_null() ? std::nullopt
                                         : std::optional<int>(integer(item, "an item status")));
    } else {
      throw std::invalid_argument("Unknown fault field: " + name + ".");
    }
  }
  return f;
}

void FaultQueue::add(const json::Value& value) {
  // Parsed into a separate list first, so when one element of an array throws, none of that array
  // is queued.
  std::vector<Fault> added;
  if (value.is_array()) {
    for (const json::Value& item : value.as_array()) added.push_back(parse_fault(item));
  } else {
    added.push_back(parse_fault(value));
  }
  faults_.insert(faults_.end(), added.begin(), added.end());
}

std::optional<Fault> FaultQueue::take(std::string_view endpoint) {
  const auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return f.endpoint == "*" || f.endpoint == endpoint;
  });
  if (it == faults_.end()) return std::nullopt;
  // With after 2 and times 1, two calls return nothing and the third returns the fault. While the
  // count runs, later faults for the same endpoint wait, as only the first match is looked at.
  if (it->after > 0) {
    --it->after;
    return std::nullopt;
  }
  // Copied before the erase below, which invalidates the iterator.
  Fault applied = *it;
  if (--it->times == 0) faults_.erase(it);
  ++applied_;
  return applied;
}

}  // namespace qls::siem_simulator
