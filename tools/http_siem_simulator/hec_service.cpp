// Splunk's HTTP Event Collector as its public documents describe it: the
// event endpoint (JSON events one after another), channels and indexer
// acknowledgement, the health endpoint, and the answers' "text" and "code".
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>

#include "json_spans.hpp"
#include "service.hpp"
#include "utils/json_value.hpp"

namespace qls::siem_simulator {
namespace {

namespace json = utils::json;
using Clock = std::chrono::steady_clock;

// Extra members go in after the code, so `extra` must be empty or start with a comma:
// ",\"ackId\":3" with code 0 gives {"text":"Success","code":0,"ackId":3}.
Reply hec_reply(int status, int code, std::string_view text, std::string extra = {}) {
  return json_reply(status,
                    "{\"text\":" + quote(text) + ",\"code\":" + std::to_string(code) + extra + "}");
}

// The text the collector gives with each code.
std::string_view code_text(int code) {
  switch (code) {
    case 0:
      return "Success";
    case 1:
      return "Token disabled";
    case 2:
      return "Token is required";
    case 3:
      return "Invalid authorization";
    case 4:
      return "Invalid token";
    case 5:
      return "No data";
    case 6:
      return "Invalid data format";
    case 7:
      return "Incorrect index";
    case 8:
      return "Internal server error";
    case 9:
      return "Server is busy";
    case 10:
      return "Data channel is missing";
    case 11:
      return "Invalid data channel";
    case 12:
      return "Event field is required";
    case 13:
      return "Event field cannot be blank";
    case 14:
      return "ACK is disabled";
    case 17:
      return "HEC is healthy";
    case 18:
      return "HEC is unhealthy, queues are full";
    default:
      return "Error";
  }
}

// Codes without a case of their own, such as 5, 6, 7 and 10 to 14, are faults in what the client
// sent and share status 400.
int status_of(int code) {
  switch (code) {
    case 0:
    case 17:
      return 200;
    case 1:
    case 4:
      return 403;
    case 2:
    case 3:
      return 401;
    case 8:
      return 500;
    case 9:
    case 18:
      return 503;
    default:
      return 400;
  }
}

Reply coded(int code, std::string extra = {}) {
  return hec_reply(status_of(code), code, code_text(code), std::move(extra));
}

// A channel is a GUID: 8-4-4-4-12 hexadecimal digits.
bool is_guid(std::string_view s) {
  // The length is checked first, so 32 digits without dashes fail here; the loop then wants a dash
  // at offsets 8, 13, 18 and 23 and a hexadecimal digit elsewhere.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A "time" is a number of seconds, or such a number as a string.
bool is_time(std::string_view raw) {
  // `raw` is the value's JSON text, so a string still has its quotes; they are cut off and the
  // rest is judged like a number. Both 1.5 and "1.5" pass, while "1.2.3", "" and anything with a
  // sign or an exponent do not.
  if (raw.size() >= 2 && raw.front() == '"') raw = raw.substr(1, raw.size() - 2);
  if (raw.empty()) return false;
  std::size_t digits = 0, dots = 0;
  for (char c : raw) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0 && dots <= 1;
}

struct StoredEvent {
  std::string channel;
  std::optional<std::uint64_t> ack_id;
  std::string members;  // the metadata members as received, for the control answer
  std::string event;    // the event value's text, byte for byte
};

struct Ack {
  std::optional<Clock::time_point> ready_at;  // absent: never
};

// Keeps the collector's state between requests: stored events, the next acknowledgement id of each
// channel and the acknowledgements not yet reported true. events() hands out an id and records
// when it becomes ready; ack() reads that record and removes it once reported. The fault queue is
// consulted only after the token check, so a refused token uses up no fault.
class HecService final : public Service {
 public:
  HecService(const ServiceOptions& options, FaultQueue& faults)
      : options_(options), faults_(faults) {}

  Reply handle(const Request& request, std::string_view path, Exchange& exchange) override {
    if (path == "/services/collector/health" || path == "/services/collector/health/1.0")
      return health(request);
    const bool event_path = path == "/services/collector/event" ||
                            path == "/services/collector/event/1.0" ||
                            path == "/services/collector";
    const bool ack_path = path == "/services/collector/ack";
    if (!event_path && !ack_path)
      return hec_reply(404, 404, "The requested URL was not found on this server.");
    if (request.method != "POST") return hec_reply(405, 405, "Method Not Allowed");
    // Path and method are judged before the token, and the token before the channel, so a request
    // with several mistakes is answered for the first in that order.
    if (auto refusal = check_token(request)) return *refusal;
    const std::string* header = request.header("X-Splunk-Request-Channel");
    // The header wins over the query parameter when both are sent.
    const std::optional<std::string> channel =
        header ? std::optional<std::string>(*header) : request.query("channel");
    // Noted before the GUID check, so the exchange shows the channel of a refused request too.
    if (channel) exchange.channel = *channel;
    if (channel && !is_guid(*channel)) return coded(11);
    // Leaves before the missing-channel test below because ack() makes its own, after first
    // answering code 14 when acknowledgement is off.
    if (ack_path) return ack(request, channel);
    if (options_.acknowledgement && !channel) return coded(10);
    const std::optional<Fault> fault = faults_.take("event");
    // A fault with a status replaces the whole handling: the body is not read, and no event is
    // stored or id used. Without one, the events are processed as usual and only the delay and
    // drop are laid over the reply.
    if (fault && fault->status) return fault_reply(*fault);
    Reply reply = events(request, channel.value_or(""), fault, exchange);
    if (fault) {
      reply.delay_ms = fault->delay_ms;
      reply.drop = fault->drop;
    }
    return reply;
  }

  std::optional<Reply> control(const Request& request) override {
    if (request.method != "GET" || request.path() != "/__control/events") return std::nullopt;
    std::string body = "[";
    for (const StoredEvent& e : events_) {
      // A body longer than the opening bracket already holds an event, so a comma is due.
      if (body.size() > 1) body += ',';
      body += "{\"channel\":" + quote(e.channel) +
              ",\"ack_id\":" + (e.ack_id ? std::to_string(*e.ack_id) : "null") + e.members +
              ",\"event_text\":" + quote(e.event) + "}";
    }
    return json_reply(200, body + "]");
  }

  // The text ends in a comma and has no braces, so it has to be placed inside an object with
  // another member after it.
  std::string stats_members() const override {
    std::size_t pending = 0;
    for (const auto& [channel, acks] : acks_) pending += acks.size();
    return "\"events\":" + std::to_string(event_count_) +
           ",\"ack_queries\":" + std::to_string(ack_queries_) +
           ",\"acks_pending\":" + std::to_string(pending) +
           ",\"channels\":" + std::to_string(next_ack_id_.size()) + ",";
  }

  // Channels start again from id 0 afterwards. Queued faults belong to the shared queue and are
  // not touched.
  void reset() override {
    events_.clear();
    acks_.clear();
    next_ack_id_.clear();
    event_count_ = 0;
    ack_queries_ = 0;
  }

 private:
  // Returns the refusal, or nothing when the token matches. A missing field gives code 2, another
  // scheme code 3 and a different token code 4; the scheme is compared with its case and its one
  // trailing blank.
  std::optional<Reply> check_token(const Request& request) const {
    const std::string* authorization = request.header("Authorization");
    if (!authorization) return coded(2);
    constexpr std::string_view scheme = "Splunk ";
    if (!authorization->starts_with(scheme)) return coded(3);
    if (authorization->substr(scheme.size()) != options_.token) return coded(4);
    return std::nullopt;
  }

  Reply fault_reply(const Fault& fault) const {
    Reply reply;
    if (fault.body) {
      reply = json_reply(*fault.status, *fault.body);
    } else {
      // Without a code in the fault, one is chosen to suit the status: 503 gives 9, "Server is
      // busy", and a status not listed, such as 429, gives 8. A body in the fault goes out as it
      // is and makes the code irrelevant.
      const int code = fault.code.value_or(*fault.status == 503   ? 9
                                           : *fault.status == 403 ? 4
                                           : *fault.status == 401 ? 3
                                           : *fault.status == 400 ? 6
                                                                  : 8);
      reply = hec_reply(*fault.status, code, code_text(code));
    }
    if (fault.retry_after) reply.headers.emplace_back("Retry-After", *fault.retry_after);
    reply.delay_ms = fault.delay_ms;
    reply.drop = fault.drop;
    return reply;
  }

  Reply health(const Request& request) {
    if (request.method != "GET") return hec_reply(405, 405, "Method Not Allowed");
    // The token is optional here, but one that is sent must be right.
    if (request.header("Authorization"))
      if (auto refusal = check_token(request)) return *refusal;
    if (const std::optional<Fault> fault = faults_.take("health"); fault && fault->status) {
      // A plain 503 means full queues on this endpoint, code 18, where fault_reply would choose 9.
      // A body or code in the fault takes precedence over this.
      if (*fault->status == 503 && !fault->body && !fault->code) {
        Reply reply = coded(18);
        reply.delay_ms = fault->delay_ms;
        return reply;
      }
      return fault_reply(*fault);
    }
    return coded(17);
  }

  // Takes the events in order up to the first that cannot be taken, as the
  // collector does: those before it stay indexed.
  Reply events(const Request& request, const std::string& channel,
               const std::optional<Fault>& fault, Exchange& exchange) {
    // Needed before the split, which returns an empty list for a blank body; that would otherwise
    // be answered as a success.
    if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return coded(5);
    std::size_t bad = 0;
    const auto values = split_values(request.body, bad);
    // Broken JSON anywhere refuses the whole request before an event is stored, unlike the
    // per-event checks further down, which keep the events before the bad one.
    if (!values) return coded(6, ",\"invalid-event-number\":" + std::to_string(bad));
    exchange.items = values->size();
    std::optional<std::uint64_t> ack_id;
    // Only read here and advanced after the loop, so a refused request uses up no id. A channel
    // seen for the first time starts at 0.
    if (options_.acknowledgement) ack_id = next_ack_id_[channel];
    const std::size_t first_stored = events_.size();
    // The events before a refused one stay, but no acknowledgement covers them.
    auto invalid = [&](int code, std::size_t event_number) {
      for (std::size_t k = first_stored; k < events_.size(); ++k) events_[k].ack_id.reset();
      return coded(code, ",\"invalid-event-number\":" + std::to_string(event_number));
    };
    for (std::size_t i = 0; i < values->size(); ++i) {
      const std::string_view text = (*values)[i];
      // object_members steps over the first character unseen, so the text has to be known as an
      // object before it is called.
      if (text.front() != '{') return invalid(6, i);
      const std::vector<MemberText> members = object_members(text);
      const auto event = member(members, "event");
      if (!event) return invalid(12, i);
      // Compares the JSON text, so only the empty string literal counts as blank; " " or {} is
      // accepted.
      if (*event == "\"\"") return invalid(13, i);
      if (const auto time = member(members, "time"); time && !is_time(*time)) return invalid(6, i);
      if (const auto index = member(members, "index"); index && !options_.indexes.empty()) {
        // Parsed so that escapes in the name are decoded before comparing. A value that is not a
        // string matches no index, and an empty list of indexes allows any name.
        const json::Value name = json::parse(*index);
        bool allowed = false;
        for (const auto& known : options_.indexes)
          allowed = allowed || (name.is_string() && name.as_string() == known);
        if (!allowed) return invalid(7, i);
      }
      // Counted even when events are not stored, so the statistics do not depend on that option.
      ++event_count_;
      if (!options_.store) continue;
      StoredEvent stored{channel, ack_id, {}, std::string(*event)};
      // Each value is kept as received and a missing one becomes null, so every stored event lists
      // the same five names. The leading commas let control() append the text straight after
      // ack_id.
      for (const char* name : {"time", "host", "source", "sourcetype", "index"}) {
        const auto value = member(members, name);
        stored.members += ",\"" + std::string(name) + "\":" + std::string(value.value_or("null"));
      }
      events_.push_back(std::move(stored));
    }
    if (!ack_id) return coded(0);
    ++next_ack_id_[channel];
    Ack state;
    // Leaving ready_at unset is what makes the id stay false for good. With no delay it is ready
    // at once, and the next query reports it true.
    if (!(fault && fault->ack_never))
      state.ready_at =
          Clock::now() + std::chrono::milliseconds(fault ? fault->ack_delay_ms.value_or(0) : 0);
    acks_[channel][*ack_id] = state;
    return coded(0, ",\"ackId\":" + std::to_string(*ack_id));
  }

  // Reports each asked id; an id reported true is forgotten, as the collector
  // does, so that asking again gives false.
  Reply ack(const Request& request, const std::optional<std::string>& channel) {
    if (!options_.acknowledgement) return coded(14);
    if (!channel) return coded(10);
    ++ack_queries_;
    if (const std::optional<Fault> fault = faults_.take("ack"); fault && fault->status)
      return fault_reply(*fault);
    json::Value body;
    try {
      body = json::parse(request.body);
    } catch (const json::JsonParseError&) {
      return coded(6);
    }
    const json::Value* ids = body.is_object() ? body.find("acks") : nullptr;
    if (!ids || !ids->is_array()) return coded(6);
    auto& known = acks_[*channel];
    std::string out = "{\"acks\":{";
    bool first = true;
    for (const json::Value& id : ids->as_array()) {
      // Ids that are unknown, not ready or already reported all come out false. An id listed twice
      // in one query can be true the first time and false the second.
      const auto n = id.is_integer() ? id.as_int64() : std::nullopt;
      if (!n || *n < 0) return coded(6);
      const auto it = known.find(static_cast<std::uint64_t>(*n));
      const bool done =
          it != known.end() && it->second.ready_at && *it->second.ready_at <= Clock::now();
      if (done) known.erase(it);
      if (!first) out += ',';
      first = false;
      out += "\"" + std::to_string(*n) + "\":" + (done ? "true" : "false");
    }
    return json_reply(200, out + "}}");
  }

  const ServiceOptions options_;
  FaultQueue& faults_;
  std::vector<StoredEvent> events_;
  std::map<std::string, std::map<std::uint64_t, Ack>> acks_;
  // Kept apart from acks_, whose entries disappear once reported, so that an id is not given out
  // again on its channel before a reset.
  std::map<std::string, std::uint64_t> next_ack_id_;
  std::size_t event_count_ = 0;
  std::size_t ack_queries_ = 0;
};

}  // namespace

std::unique_ptr<Service> make_hec_service(const ServiceOptions& options, FaultQueue& faults) {
  return std::make_unique<HecService>(options, faults);
}

}  // namespace qls::siem_simulator
