// Elasticsearch's (and OpenSearch's) _bulk API as the public documents
// describe it: NDJSON action and source lines, one result per item in order
// with its own status, the documents kept by index and _id so that a second
// `create` of an id answers 409, and the errors of a whole request.
#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>
#include <utility>

#include "json_spans.hpp"
#include "service.hpp"
#include "utils/json_value.hpp"

namespace qls::siem_simulator {
namespace {

namespace json = utils::json;

// The same type and reason appear twice, once in the root_cause list and once beside it, so a
// client can read either place.
std::string error_object(std::string_view type, std::string_view reason) {
  const std::string cause = "{\"type\":" + quote(type) + ",\"reason\":" + quote(reason) + "}";
  return "{\"root_cause\":[" + cause + "],\"type\":" + quote(type) +
         ",\"reason\":" + quote(reason) + "}";
}

// Answers for a whole request rather than one item; the HTTP status is repeated inside the body.
Reply request_error(int status, std::string_view type, std::string_view reason) {
  return json_reply(status, "{\"error\":" + error_object(type, reason) +
                                ",\"status\":" + std::to_string(status) + "}");
}

// The error type and reason of an item forced to `status`.
std::pair<std::string, std::string> forced_error(int status, std::string_view id) {
  // Reached only for statuses that bulk does not treat as normal, so 200, 201 and 409 have no case
  // here. The id is used by the 400 text alone.
  switch (status) {
    case 429:
      return {"es_rejected_execution_exception",
              "rejected execution of coordinating operation [shard_detail=[simulated]], queue "
              "capacity exceeded"};
    case 400:
      return {"document_parsing_exception",
              "[1:42] failed to parse field [quvela.record] of type [keyword] in document with "
              "id '" +
                  std::string(id) + "'"};
    case 404:
      return {"index_not_found_exception", "no such index"};
    default:
      return {"exception", "simulated failure"};
  }
}

// The answer with only what `filter_path` names ("took,errors,items.*.status"):
// top-level members by name, and members of each item's result by
// "items.*.<name>"; other forms of the parameter are not simulated.
std::string filtered(const std::string& answer, std::string_view filter) {
  // "took,errors,items.*.status" gives top = took, errors and item = status.
  std::vector<std::string> top, item;
  while (!filter.empty()) {
    const auto comma = filter.find(',');
    const std::string_view name = filter.substr(0, comma);
    // After the last name the view becomes empty, which ends the loop; substr above accepts npos
    // and takes the rest.
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    if (name.starts_with("items.*."))
      item.emplace_back(name.substr(8));
    else
      top.emplace_back(name);
  }
  // Without this the loop below would skip the items member as not asked for.
  if (!item.empty()) top.emplace_back("items");
  const json::Value whole = json::parse(answer);
  json::Object out;
  // Walks the answer and not the filter, so members keep the order of the answer whatever order
  // the filter names them in.
  for (const auto& [name, value] : whole.as_object()) {
    if (std::find(top.begin(), top.end(), name) == top.end()) continue;
    if (name != "items") {
      out.emplace_back(name, value);
      continue;
    }
    json::Array items;
    for (const json::Value& entry : value.as_array()) {
      // Relies on each entry having exactly one member, the operation, as bulk writes it.
      // {"create":{"_id":"1","status":201}} filtered by status becomes {"create":{"status":201}}.
      // An item with none of the wanted fields stays as an empty result, so positions still match
      // the request.
      const auto& [op, result] = entry.as_object().front();
      json::Object kept;
      for (const auto& [field, v] : result.as_object())
        if (std::find(item.begin(), item.end(), field) != item.end()) kept.emplace_back(field, v);
      items.push_back(json::Object{{op, json::Value(std::move(kept))}});
    }
    out.emplace_back(name, json::Value(std::move(items)));
  }
  return json::write(json::Value(std::move(out)));
}

// One stored document. The version starts at 1 and goes up each time an index action replaces the
// source.
struct Document {
  std::string index;
  std::string id;
  std::string source;  // the source line, byte for byte
  std::uint64_t version = 1;
};

// Answers the root and _bulk paths and keeps what was sent. handle makes the checks and applies
// faults, bulk does the work on the items, and control and stats_members report the stored state.
// There is no locking here, so calls must not overlap.
class BulkService final : public Service {
 public:
  BulkService(const ServiceOptions& options, FaultQueue& faults)
      : options_(options), faults_(faults), random_(std::random_device{}()) {}

  Reply handle(const Request& request, std::string_view path, Exchange& exchange) override {
    if (path == "/" || path.empty()) {
      if (request.method != "GET" && request.method != "HEAD")
        return request_error(405, "method_not_allowed", "Incorrect HTTP method for uri [/]");
      if (auto refusal = check_token(request, "/")) return *refusal;
      // The fault is asked for only after the method and token checks, so a refused request does
      // not reach the queue. A root fault without a status changes nothing.
      if (const auto fault = faults_.take("root"); fault && fault->status)
        return fault_reply(*fault);
      return json_reply(200, R"({"name":"http-siem-simulator","cluster_name":"simulator",)"
                             R"("version":{"number":"8.0.0","distribution":"simulator"},)"
                             R"("tagline":"You Know, for Search"})");
    }
    std::string default_index;
    if (path != "/_bulk") {
      // For "/logs/_bulk" the second slash is at 5, the rest matches, and the index is "logs".
      // "/a/b/_bulk" fails because the rest is "/b/_bulk". Plain "/_bulk" leaves the default
      // empty, and each item must then name its index.
      const auto slash = path.find('/', 1);
      if (slash == std::string_view::npos || path.substr(slash) != "/_bulk")
        return request_error(404, "resource_not_found_exception", "no handler found");
      default_index = std::string(path.substr(1, slash - 1));
    }
    if (request.method != "POST" && request.method != "PUT")
      return request_error(405, "method_not_allowed", "Incorrect HTTP method for uri [_bulk]");
    if (auto refusal = check_token(request, std::string(path))) return *refusal;
    const std::string* type = request.header("Content-Type");
    // Parameters are cut off, so "application/x-ndjson; charset=utf-8" passes. A missing header
    // gives an empty type and ends in 406.
    const std::string media = type ? type->substr(0, type->find(';')) : "";
    if (media != "application/x-ndjson" && media != "application/json")
      return json_reply(406, "{\"error\":\"Content-Type header [" + (type ? *type : "") +
                                 "] is not supported\",\"status\":406}");
    const std::optional<Fault> fault = faults_.take("bulk");
    // A fault with a status answers before bulk runs, so nothing is stored. One without a status
    // lets the request run and may change single items, the delay or the drop flag.
    if (fault && fault->status) return fault_reply(*fault);
    Reply reply = bulk(request.body, default_index, fault, exchange);
    // Error answers keep their full body, since only a 200 has the shape that filtered expects.
    if (const auto filter = request.query("filter_path"); filter && reply.status == 200)
      reply.body = filtered(reply.body, *filter);
    // The documents are already stored by now. With storing on, a client that sends the same
    // create items with the same ids again gets 409 for them, even if this reply was marked to be
    // dropped.
    if (fault) {
      reply.delay_ms = fault->delay_ms;
      reply.drop = fault->drop;
    }
    return reply;
  }

  std::optional<Reply> control(const Request& request) override {
    // An empty result means the request is not one for this service to answer.
    if (request.method != "GET" || request.path() != "/__control/documents") return std::nullopt;
    std::string body = "[";
    // Follows order_ because an unordered_map has no order to rely on. at() would throw for a key
    // without a document, so the two containers must be filled and cleared together.
    for (const auto& key : order_) {
      const Document& d = documents_.at(key);
      // The body starts as "[", so a size above 1 means an earlier document needs a comma after
      // it.
      if (body.size() > 1) body += ',';
      body += "{\"_index\":" + quote(d.index) + ",\"_id\":" + quote(d.id) +
              ",\"_version\":" + std::to_string(d.version) + ",\"source\":" + quote(d.source) + "}";
    }
    return json_reply(200, body + "]");
  }

  // Returns a fragment of an object with a trailing comma, so the caller must put another member
  // after it. items counts failed items too, while documents counts what is stored.
  std::string stats_members() const override {
    return "\"documents\":" + std::to_string(documents_.size()) +
           ",\"items\":" + std::to_string(items_) + ",\"created\":" + std::to_string(created_) +
           ",\"conflicts\":" + std::to_string(conflicts_) + ",";
  }

  // Clears the documents and their order together, as control needs; options and the random
  // generator stay.
  void reset() override {
    documents_.clear();
    order_.clear();
    items_ = created_ = conflicts_ = 0;
  }

 private:
  // An empty result means the request may go on. With no token configured the header is not looked
  // at.
  std::optional<Reply> check_token(const Request& request, const std::string& path) const {
    if (options_.token.empty()) return std::nullopt;
    const std::string* authorization = request.header("Authorization");
    std::optional<Reply> refusal;
    if (!authorization) {
      refusal = request_error(401, "security_exception",
                              "missing authentication credentials for REST request [" + path + "]");
    } else if (*authorization != "ApiKey " + options_.token) {
      refusal = request_error(401, "security_exception",
                              "unable to authenticate with provided credentials and anonymous "
                              "access is not allowed for this request");
    }
    // Both kinds of refusal get the challenge header, so it is added once here.
    if (refusal) refusal->headers.emplace_back("WWW-Authenticate", "ApiKey");
    return refusal;
  }

  // The status must be set, as it is read without a check; both callers test it first. A body
  // given with the fault replaces the built-in texts, also for 429 and 401, and in that case no
  // WWW-Authenticate header is added.
  static Reply fault_reply(const Fault& fault) {
    Reply reply;
    if (fault.body) {
      reply = json_reply(*fault.status, *fault.body);
    } else if (*fault.status == 429) {
      reply =
          request_error(429, "es_rejected_execution_exception",
                        "rejected execution of coordinating operation, queue capacity exceeded");
    } else if (*fault.status == 401) {
      reply = request_error(401, "security_exception", "unable to authenticate");
      reply.headers.emplace_back("WWW-Authenticate", "ApiKey");
    } else {
      reply = request_error(*fault.status, "simulated_exception", "simulated failure");
    }
    if (fault.retry_after) reply.headers.emplace_back("Retry-After", *fault.retry_after);
    reply.delay_ms = fault.delay_ms;
    reply.drop = fault.drop;
    return reply;
  }

  std::string new_id() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string id(20, ' ');
    // The alphabet has exactly 64 characters, so the remainder covers all of them evenly and never
    // picks the terminating NUL. Changing its length means changing the 64.
    for (char& c : id) c = alphabet[random_() % 64];
    return id;
  }

  // Reads the body as pairs of lines, an action and its source, and adds one result per pair. A
  // problem with the action line or the layout ends the whole request with 400; a problem with one
  // document becomes an error in that item's result, and the rest goes on.
  Reply bulk(std::string_view body, const std::string& default_index,
             const std::optional<Fault>& fault, Exchange& exchange) {
    const auto started = std::chrono::steady_clock::now();
    // This check also protects the loop: every step removes text up to and including a newline, so
    // what is left is empty or still ends with one, and neither find below can return npos.
    if (body.empty() || body.back() != '\n')
      return request_error(400, "illegal_argument_exception",
                           "The bulk request must be terminated by a newline [\\n]");
    std::string items;
    bool errors = false;
    std::size_t line_number = 0;
    std::size_t position = 0;
    while (!body.empty()) {
      const auto newline = body.find('\n');
      const std::string_view action_line = body.substr(0, newline);
      body.remove_prefix(newline + 1);
      ++line_number;
      // Blank lines between pairs are skipped but still counted, so the line number in an error
      // matches the body as sent.
      if (action_line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      std::size_t bad = 0;
      const auto action = split_values(action_line, bad);
      // Anything but a single JSON object leaves the list empty, which the next check reports as a
      // malformed line.
      const std::vector<MemberText> members =
          action && action->size() == 1 && action->front().front() == '{'
              ? object_members(action->front())
              : std::vector<MemberText>{};
      if (members.size() != 1 || (members[0].name != "create" && members[0].name != "index") ||
          members[0].value.front() != '{')
        return request_error(400, "illegal_argument_exception",
                             "Malformed action/metadata line [" + std::to_string(line_number) +
                                 "], expected one of [create, delete, index, update]");
      const std::string op = members[0].name;
      const std::vector<MemberText> meta = object_members(members[0].value);
      std::string index = default_index, id;
      // The item's own _index wins over the one from the path. The member text is raw JSON, so it
      // is parsed to remove quotes and escapes.
      if (const auto v = member(meta, "_index")) index = json::parse(*v).as_string();
      if (const auto v = member(meta, "_id")) id = json::parse(*v).as_string();
      if (index.empty())
        return request_error(400, "action_request_validation_exception",
                             "Validation Failed: 1: index is missing;");
      // The action was the last line and its source is absent.
      if (body.empty())
        return request_error(400, "illegal_argument_exception",
                             "The bulk request must be terminated by a newline [\\n]");
      const auto source_end = body.find('\n');
      const std::string_view source = body.substr(0, source_end);
      body.remove_prefix(source_end + 1);
      ++line_number;
      // Done before the item is judged, so a failed item also reports an id.
      if (id.empty()) id = new_id();

      // The status forced on this item, or 0.
      const int forced = fault && position < fault->items.size() && fault->items[position]
                             ? *fault->items[position]
                             : 0;
      // Moved on before any continue, so refused items count too and the next item gets its own
      // entry of the fault list. If only the third entry is 429, only the third item fails.
      ++position;
      ++items_;
      if (!items.empty()) items += ',';
      // Leaves two objects open. Success closes them with two braces; the error branches need a
      // third for the error object.
      const auto head = "{\"" + op + "\":{\"_index\":" + quote(index) + ",\"_id\":" + quote(id);
      // Counting only (benchmarks): the source is not read.
      std::size_t source_bad = 0;
      const auto source_value = options_.store ? split_values(source, source_bad) : std::nullopt;
      // With storing off every source passes as an object, because it was never split.
      const bool object = !options_.store || (source_value && source_value->size() == 1 &&
                                              source_value->front().front() == '{');
      // A forced failure happens before anything is stored, so a later create of the same id can
      // still succeed. 200, 201 and 409 take the normal path, where the stored documents decide
      // the status.
      if (forced != 0 && forced != 201 && forced != 200 && forced != 409) {
        const auto [type, reason] = forced_error(forced, id);
        items += head + ",\"status\":" + std::to_string(forced) +
                 ",\"error\":{\"type\":" + quote(type) + ",\"reason\":" + quote(reason) + "}}}";
        errors = true;
        continue;
      }
      if (!object) {
        items += head + R"(,"status":400,"error":{"type":"document_parsing_exception",)" +
                 R"("reason":"[1:1] failed to parse: the document is not a JSON object"}}})";
        errors = true;
        continue;
      }
      // The separator keeps index "ab" with id "c" apart from index "a" with id "bc".
      const std::string key = index + '\n' + id;
      const auto it = documents_.find(key);
      // Only create conflicts. The stored document and its version stay as they were, and the
      // reason names that version.
      if (it != documents_.end() && op == "create") {
        ++conflicts_;
        items += head +
                 ",\"status\":409,\"error\":{\"type\":\"version_conflict_engine_"
                 "exception\",\"reason\":" +
                 quote("[" + id +
                       "]: version conflict, document already exists (current "
                       "version [" +
                       std::to_string(it->second.version) + "])") +
                 ",\"index\":" + quote(index) + ",\"shard\":\"0\"}}}";
        errors = true;
        continue;
      }
      std::uint64_t version = 1;
      if (it != documents_.end()) {
        // A replaced document has at least version 2, so version 1 below can stand for "created".
        // For example, a second index of an id gives version 2, "updated" and status 200. The key
        // keeps its place in order_.
        version = ++it->second.version;
        it->second.source = std::string(source);
      } else if (options_.store) {
        // Map and order list grow together. With storing off neither does, so every accepted item
        // is reported as created with version 1.
        documents_.emplace(key, Document{index, id, std::string(source)});
        order_.push_back(key);
      }
      if (version == 1) ++created_;
      items += head + ",\"_version\":" + std::to_string(version) + ",\"result\":\"" +
               (version == 1 ? "created" : "updated") +
               R"(","_shards":{"total":1,"successful":1,"failed":0},"status":)" +
               (version == 1 ? "201" : "200") + "}}";
    }
    // Set only once the whole body has been read; an early 400 leaves it untouched.
    exchange.items = position;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    // The request answers 200 even when items failed, so a client has to look at errors and at
    // each item's status.
    return json_reply(200, "{\"took\":" + std::to_string(took) + ",\"errors\":" +
                               (errors ? "true" : "false") + ",\"items\":[" + items + "]}");
  }

  const ServiceOptions options_;
  // Held by reference, so the queue must outlive the service; the options are copied.
  FaultQueue& faults_;
  std::unordered_map<std::string, Document> documents_;
  // Keys in the order of first storing, in the same form as the map's keys.
  std::vector<std::string> order_;
  std::size_t items_ = 0, created_ = 0, conflicts_ = 0;
  std::mt19937_64 random_;
};

}  // namespace

std::unique_ptr<Service> make_bulk_service(const ServiceOptions& options, FaultQueue& faults) {
  return std::make_unique<BulkService>(options, faults);
}

}  // namespace qls::siem_simulator
