/*
 * Routes each parsed request either to the control interface or to the one simulated receiver, and
 * keeps the books on the latter. A service request has its prefix removed, is answered by the
 * receiver, and is then counted and logged with the status that was sent. The receiver and the
 * control interface share one fault queue: control requests fill it and the receiver takes from
 * it. Exceptions from either side become 400 answers, so bad input does not end the connection.
 */
#include "simulator.hpp"

#include <stdexcept>

#include "json_spans.hpp"
#include "utils/json_value.hpp"

namespace qls::siem_simulator {
namespace {

// The request log keeps this many of the latest requests.
constexpr std::size_t REQUEST_LOG_SIZE = 100'000;

}  // namespace

Reply json_reply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// The receiver keeps a reference to faults_, so faults_ must stay declared before service_:
// members are built in that order and destroyed in reverse.
Simulator::Simulator(const ServiceOptions& options,
                     std::unique_ptr<Service> (*make)(const ServiceOptions&, FaultQueue&))
    : path_prefix_(options.path_prefix), service_(make(options, faults_)) {}

std::size_t Simulator::on_connection(bool tls) {
  // A TLS connection raises both counters, so connections_ is the total and not the plain ones
  // alone.
  if (tls) ++tls_connections_;
  return ++connections_;
}

Reply Simulator::handle(const Request& request, std::size_t connection, bool control_only) {
  // Tested before the prefix and before any counting, so control paths work without the prefix and
  // do not show up in the log or the request count.
  if (request.path().starts_with("/__control/")) return control(request);
  if (control_only) return json_reply(404, R"({"error":"only the control paths are served here"})");
  Exchange exchange;
  exchange.connection = connection;
  exchange.method = request.method;
  exchange.target = request.target;
  if (const std::string* type = request.header("Content-Type")) exchange.content_type = *type;
  exchange.body_bytes = request.body.size();
  Reply reply;
  std::string_view path = request.path();
  if (!path.starts_with(path_prefix_)) {
    reply = json_reply(404, R"({"error":"not found"})");
  } else {
    path.remove_prefix(path_prefix_.size());
    try {
      reply = service_->handle(request, path, exchange);
    } catch (const std::exception& e) {
      // The exception becomes an ordinary reply, so the request is still counted and logged below.
      reply = json_reply(400, "{\"error\":" + quote(e.what()) + "}");
    }
  }
  // A dropped request is booked as 0, whatever status the reply carries. The status is set before
  // the exchange is moved into the log.
  exchange.status = reply.drop ? 0 : reply.status;
  ++requests_;
  ++statuses_[exchange.status];
  log_.push_back(std::move(exchange));
  // Only the oldest entry goes; requests_ and statuses_ keep counting past the log's limit.
  if (log_.size() > REQUEST_LOG_SIZE) log_.pop_front();
  return reply;
}

Reply Simulator::control(const Request& request) {
  const std::string_view path = request.path();
  try {
    if (request.method == "GET" && path == "/__control/health")
      return json_reply(200, R"({"status":"ok"})");
    if (request.method == "GET" && path == "/__control/stats") return json_reply(200, stats());
    if (request.method == "GET" && path == "/__control/requests")
      return json_reply(200, request_log());
    if (request.method == "POST" && path == "/__control/faults") {
      faults_.add(utils::json::parse(request.body));
      return json_reply(200, R"({"status":"ok"})");
    }
    // Connection and handshake counters are left alone, so connection numbers keep rising and stay
    // unique across a reset.
    if (request.method == "POST" && path == "/__control/reset") {
      faults_.clear();
      service_->reset();
      log_.clear();
      statuses_.clear();
      requests_ = 0;
      return json_reply(200, R"({"status":"ok"})");
    }
    // The general paths come first; the receiver sees only what they did not match, and its empty
    // optional leads to the 404.
    if (std::optional<Reply> reply = service_->control(request)) return std::move(*reply);
    return json_reply(404, R"({"error":"unknown control path"})");
  } catch (const std::exception& e) {
    return json_reply(400, "{\"error\":" + quote(e.what()) + "}");
  }
}

// The map is sorted, so the statuses come out ascending: one drop and three 200s give
// "0":1,"200":3. The receiver's members end with a comma, which is why "requests" follows them
// directly.
std::string Simulator::stats() const {
  std::string statuses;
  for (const auto& [status, count] : statuses_) {
    if (!statuses.empty()) statuses += ',';
    statuses += "\"" + std::to_string(status) + "\":" + std::to_string(count);
  }
  return "{" + service_->stats_members() + "\"requests\":" + std::to_string(requests_) +
         ",\"statuses\":{" + statuses + "},\"connections\":" + std::to_string(connections_) +
         ",\"tls_connections\":" + std::to_string(tls_connections_) +
         ",\"tls_handshake_failures\":" + std::to_string(handshake_failures_) +
         ",\"faults_applied\":" + std::to_string(faults_.applied()) + "}";
}

std::string Simulator::request_log() const {
  std::string out = "[";
  for (const Exchange& e : log_) {
    if (out.size() > 1) out += ',';
    out += "{\"connection\":" + std::to_string(e.connection) + ",\"method\":" + quote(e.method) +
           ",\"target\":" + quote(e.target) + ",\"content_type\":" + quote(e.content_type) +
           ",\"channel\":" + quote(e.channel) + ",\"body_bytes\":" + std::to_string(e.body_bytes) +
           ",\"status\":" + std::to_string(e.status) + ",\"items\":" + std::to_string(e.items) +
           "}";
  }
  return out + "]";
}

}  // namespace qls::siem_simulator
