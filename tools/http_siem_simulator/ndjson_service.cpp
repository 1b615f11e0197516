// A generic HTTP receiver of NDJSON: every POST body is kept as it came (or
// only counted), answered 200 with an empty body.
#include <algorithm>

#include "json_spans.hpp"
#include "service.hpp"
#include "utils/text.hpp"

namespace qls::siem_simulator {
namespace {

struct Body {
  std::string target;
  std::string content_type;
  std::string text;
};

class NdjsonService final : public Service {
 public:
  NdjsonService(const ServiceOptions& options, FaultQueue& faults)
      : options_(options), faults_(faults) {}

  // The stripped path is not used, so a POST to any path below the prefix is taken. Method and
  // token are checked before the fault queue, so a refused request does not use up a queued fault.
  Reply handle(const Request& request, std::string_view, Exchange& exchange) override {
    if (request.method != "POST") return json_reply(405, R"({"error":"method not allowed"})");
    if (options_.require_token) {
      const std::string* authorization = request.header("Authorization");
      if (!authorization || *authorization != "Bearer " + options_.token) {
        Reply refusal = json_reply(401, R"({"error":"unauthorized"})");
        refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
        return refusal;
      }
    }
    if (const std::optional<Fault> fault = faults_.take("ingest")) {
      Reply reply;
      if (fault->status) {
        reply =
            json_reply(*fault->status, fault->body.value_or(R"({"error":"simulated failure"})"));
        if (fault->retry_after) reply.headers.emplace_back("Retry-After", *fault->retry_after);
      }
      reply.delay_ms = fault->delay_ms;
      reply.drop = fault->drop;
      // A fault with a status stands for a refusal, so the body is neither counted nor kept. A
      // fault that only delays or drops still takes the body, so the receiver can hold data whose
      // sender never got an answer.
      if (fault->status) return reply;
      take(request, exchange);
      return reply;
    }
    take(request, exchange);
    return json_reply(200, "");
  }

  std::optional<Reply> control(const Request& request) override {
    if (request.method != "GET" || request.path() != "/__control/bodies") return std::nullopt;
    std::string out = "[";
    for (const Body& b : bodies_) {
      if (out.size() > 1) out += ',';
      // A JSON string cannot carry bytes that are not UTF-8, so such a body is listed as null and
      // keeps its place in the array.
      const bool utf8 = utils::is_valid_utf8(b.text);
      out += "{\"target\":" + quote(b.target) + ",\"content_type\":" + quote(b.content_type) +
             ",\"body\":" + (utf8 ? quote(b.text) : "null") + "}";
    }
    return json_reply(200, out + "]");
  }

  std::string stats_members() const override {
    // Uses the counter and not the size of bodies_, which stays empty when storing is off.
    return "\"bodies\":" + std::to_string(body_count_) + ",\"lines\":" + std::to_string(lines_) +
           ",";
  }

  void reset() override {
    bodies_.clear();
    body_count_ = lines_ = 0;
  }

 private:
  void take(const Request& request, Exchange& exchange) {
    // Counts line feeds, not pieces of text: "a\nb\n" gives 2 and "a\nb" gives 1.
    exchange.items =
        static_cast<std::size_t>(std::count(request.body.begin(), request.body.end(), '\n'));
    lines_ += exchange.items;
    ++body_count_;
    if (options_.store) bodies_.push_back({request.target, exchange.content_type, request.body});
  }

  const ServiceOptions options_;
  // Belongs to the Simulator, which declares its queue before the service and so destroys it
  // afterwards.
  FaultQueue& faults_;
  std::vector<Body> bodies_;
  std::size_t body_count_ = 0, lines_ = 0;
};

}  // namespace

std::unique_ptr<Service> make_ndjson_service(const ServiceOptions& options, FaultQueue& faults) {
  return std::make_unique<NdjsonService>(options, faults);
}

}  // namespace qls::siem_simulator
