// The control interface of the simulator: records, faults, statistics, reset.
#include <algorithm>
#include <stdexcept>

#include "simulator.hpp"
#include "utils/json_value.hpp"

namespace qls::simulator {
namespace {

namespace json = utils::json;

HttpResponse ok(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}

// The code in the body is the status times 100, so 404 gives 40400 and 400 gives 40000.
HttpResponse control_error(int status, const std::string& message) {
  HttpResponse r;
  r.status = status;
  r.body = error_body(status == 404 ? "NotFoundException" : "BadRequestException", status * 100,
                      message);
  return r;
}

// The exception is turned into a 400 answer by handle_control.
EndpointType endpoint_or_throw(std::string_view name) {
  const auto type = endpoint_from_name(name);
  if (!type) throw std::invalid_argument("Unknown endpoint type: " + std::string(name) + ".");
  return *type;
}

// Writes one member per endpoint type, in the order of ALL_ENDPOINT_TYPES. The counts are looked
// up through index_of, so the container must have a slot for each type.
template <typename Counts>
std::string per_type(const Counts& counts) {
  std::string out = "{";
  for (EndpointType t : ALL_ENDPOINT_TYPES) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += endpoint_name(t);
    out += "\":" + std::to_string(counts[index_of(t)]);
  }
  return out + "}";
}

// Reads one fault object of the control interface; throws std::invalid_argument.
Fault parse_fault(const json::Value& v) {
  if (!v.is_object()) throw std::invalid_argument("A fault must be a JSON object.");
  Fault f;
  // A missing field gives an empty optional, so the caller chooses the default. A field that is
  // present but is no integer, or one that as_int64 cannot return, throws.
  auto integer = [&](const char* name) -> std::optional<long long> {
    const json::Value* m = v.find(name);
    if (!m) return std::nullopt;
    const auto n = m->is_integer() ? m->as_int64() : std::nullopt;
    if (!n) throw std::invalid_argument(std::string(name) + " must be an integer.");
    return *n;
  };
  // Takes the object to search as a parameter because it reads both the fault itself and the
  // nested error object.
  auto text = [&](const char* name, const json::Value& from) -> std::optional<std::string> {
    const json::Value* m = from.find(name);
    if (!m) return std::nullopt;
    if (!m->is_string()) throw std::invalid_argument(std::string(name) + " must be a string.");
    return m->as_string();
  };
  // A missing flag reads as false; any value other than a JSON boolean is refused, including 0 and
  // 1.
  auto flag = [&](const char* name) {
    const json::Value* m = v.find(name);
    if (m && !m->is_bool())
      throw std::invalid_argument(std::string(name) + " must be true or false.");
    return m && m->as_bool();
  };
  // Without this check a misspelled name would quietly queue a different fault: {"delay":500}
  // would be accepted and delay nothing.
  for (const auto& [name, _] : v.as_object()) {
    // A field added to the parser must also be listed here, with the array size raised to match,
    // or it is refused as unknown.
    static constexpr std::array<std::string_view, 14> known = {
        "after",       "times",          "delay_ms",      "close",         "status",
        "retry_after", "error",          "body",          "repeat_cursor", "endless_body",
        "next_cursor", "filler_records", "filler_record", "drip_ms"};
    if (std::find(known.begin(), known.end(), name) == known.end())
      throw std::invalid_argument("Unknown fault field: " + name + ".");
  }
  f.after = static_cast<int>(integer("after").value_or(0));
  // Defaults to 1 where the other numbers default to 0, so the empty object {} passes the range
  // check below as a fault that applies once.
  f.times = static_cast<int>(integer("times").value_or(1));
  f.delay_ms = static_cast<int>(integer("delay_ms").value_or(0));
  f.drip_ms = static_cast<int>(integer("drip_ms").value_or(0));
  // Stays optional, so that a given 0 can be told from a missing field.
  f.filler_records = integer("filler_records");
  if (f.after < 0 || f.times < 1 || f.delay_ms < 0 || f.drip_ms < 0 ||
      (f.filler_records && *f.filler_records < 0))
    throw std::invalid_argument(
        "after, delay_ms, drip_ms and filler_records must not be negative, times must be at "
        "least 1.");
  f.next_cursor = text("next_cursor", v);
  // Assigned only when given, so a missing field keeps the default that Fault sets.
  if (const auto record = text("filler_record", v)) f.filler_record = *record;
  f.close = flag("close");
  f.repeat_cursor = flag("repeat_cursor");
  f.endless_body = flag("endless_body");
  // Both limits are included: 100 and 599 pass, 99 and 600 throw. A missing status leaves the
  // member as Fault sets it.
  if (const auto status = integer("status")) {
    if (*status < 100 || *status > 599)
      throw std::invalid_argument("status must be from 100 to 599.");
    f.status = static_cast<int>(*status);
  }
  f.retry_after = text("retry_after", v);
  f.body = text("body", v);
  // Exception, errorMessage and code are each optional within the object, and an empty object is
  // accepted.
  if (const json::Value* e = v.find("error")) {
    if (!e->is_object()) throw std::invalid_argument("error must be a JSON object.");
    f.exception = text("exception", *e);
    f.error_message = text("errorMessage", *e);
    if (const json::Value* c = e->find("code")) {
      if (!c->is_integer() || !c->as_int64())
        throw std::invalid_argument("error.code must be an integer.");
      f.code = *c->as_int64();
    }
  }
  return f;
}

}  // namespace

HttpResponse Simulator::handle_control(const HttpRequest& request) {
  std::string_view command = request.path().substr(std::string_view("/__control/").size());
  std::string_view argument;
  if (const auto slash = command.find('/'); slash != std::string_view::npos) {
    argument = command.substr(slash + 1);
    command = command.substr(0, slash);
  }
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  try {
    // Commands that take no argument insist on an empty one, so "/__control/health/x" falls
    // through to the 404 at the end.
    if (get && command == "health" && argument.empty()) return ok("{\"status\":\"ok\"}");
    if (get && command == "stats" && argument.empty()) return ok(stats_json());
    if (get && command == "requests" && argument.empty()) return ok(requests_json());
    if (post && command == "reset" && argument.empty()) {
      for (auto& q : faults_) q.clear();
      stats_ = {};
      request_log_.clear();
      // Runs after the clearing, so nothing it puts into the members above is wiped again.
      load_setup();
      return ok("{\"reset\":true}");
    }
    if (post && command == "records") {
      // The name is resolved before the body is used, so an unknown endpoint type changes no
      // records.
      const EndpointType type = endpoint_or_throw(argument);
      const std::size_t n = add_json_records(records_[index_of(type)], request.body);
      return ok("{\"appended\":" + std::to_string(n) +
                ",\"total\":" + std::to_string(records_[index_of(type)].size()) + "}");
    }
    if (post && command == "generate") {
      const EndpointType type = endpoint_or_throw(argument);
      const json::Value body = json::parse(request.body);
      // A body that is no object, a missing count and a count that is not an integer all end as an
      // empty n and share one error message. A count of 0 is valid.
      const json::Value* count = body.is_object() ? body.find("count") : nullptr;
      const auto n = count && count->is_integer() ? count->as_int64() : std::nullopt;
      if (!n || *n < 0) throw std::invalid_argument("count must be a non-negative integer.");
      generate(type, static_cast<std::uint64_t>(*n));
      return ok("{\"appended\":" + std::to_string(*n) +
                ",\"total\":" + std::to_string(records_[index_of(type)].size()) + "}");
    }
    if (post && command == "faults") {
      const bool all = argument == "*";
      // For "*" the type is only a filler: the loop below then skips no endpoint type and does not
      // look at it.
      const EndpointType type = all ? EndpointType::activity : endpoint_or_throw(argument);
      const json::Value body = json::parse(request.body);
      // The whole body is parsed before a queue is touched, so one bad fault in an array means
      // that none of them is queued.
      std::vector<Fault> faults;
      if (body.is_array()) {
        for (const json::Value& f : body.as_array()) faults.push_back(parse_fault(f));
      } else {
        faults.push_back(parse_fault(body));
      }
      for (EndpointType t : ALL_ENDPOINT_TYPES) {
        if (!all && t != type) continue;
        // Each selected queue gets its own copies, added behind the faults already waiting. The
        // answer counts the faults sent and not the copies, so two faults sent to "*" report 2.
        faults_[index_of(t)].insert(faults_[index_of(t)].end(), faults.begin(), faults.end());
      }
      return ok("{\"queued\":" + std::to_string(faults.size()) + "}");
    }
  } catch (const std::exception& e) {
    // Bad JSON, unknown names and values out of range all arrive here as exceptions, and their
    // message becomes the text of the answer.
    return control_error(400, e.what());
  }
  // Also reached when the command exists but the method does not fit, so GET on "/__control/reset"
  // gives 404 and not 405.
  return control_error(
      404, "Unknown control request: " + request.method + " " + std::string(request.path()) + ".");
}

std::string Simulator::stats_json() const {
  // Must have a slot for each index that index_of returns; a new endpoint type beyond the fourth
  // needs a larger array.
  std::array<std::size_t, 4> held{};
  for (EndpointType t : ALL_ENDPOINT_TYPES) held[index_of(t)] = records_[index_of(t)].size();
  return "{\"tls_connections\":" + std::to_string(stats_.tls_connections) +
         ",\"tls_handshake_failures\":" + std::to_string(stats_.tls_handshake_failures) +
         ",\"requests\":" + per_type(stats_.requests) + ",\"pages\":" + per_type(stats_.pages) +
         ",\"records_served\":" + per_type(stats_.records_served) +
         ",\"records\":" + per_type(held) +
         ",\"faults_applied\":" + std::to_string(stats_.faults_applied) +
         ",\"rejected\":{\"unauthorized\":" + std::to_string(stats_.unauthorized) +
         ",\"bad_request\":" + std::to_string(stats_.bad_request) +
         ",\"not_found\":" + std::to_string(stats_.not_found) +
         ",\"method_not_allowed\":" + std::to_string(stats_.method_not_allowed) + "}}";
}

std::string Simulator::requests_json() const {
  std::string out = "[";
  for (const LoggedRequest& r : request_log_) {
    if (out.size() > 1) out += ',';
    out += "{\"endpoint\":\"";
    out += endpoint_name(r.endpoint);
    out += "\",\"body\":";
    // Written to a string of its own, because write_string may throw after part of the text is
    // out. The placeholder then replaces that part, and the array built in out stays valid JSON.
    std::string body;
    try {
      json::write_string(body, r.body);
    } catch (const json::JsonWriteError&) {
      // The inner quotes belong to the value, since the text goes into the output as a finished
      // JSON string.
      body = "\"<body is not UTF-8>\"";
    }
    out += body;
    out += ",\"status\":" + std::to_string(r.status) + ",\"records\":" + std::to_string(r.records) +
           "}";
  }
  return out + "]";
}

}  // namespace qls::simulator
