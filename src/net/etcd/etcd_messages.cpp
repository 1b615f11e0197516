/*
 * Turns the client's request structs into JSON bodies for the etcd gateway and reads the answers
 * back. The encode functions build JSON objects through small helpers, so a range, put or delete
 * is written the same way alone and inside a transaction. The decoders parse the body, look fields
 * up by name and kind, and read an absent field as its zero value, because the gateway leaves zero
 * fields out. Whatever does not fit ends in std::invalid_argument, except in decode_server_error,
 * which answers with an empty optional. No state is kept between calls.
 */
#include "net/etcd/etcd_messages.hpp"

#include <charconv>
#include <stdexcept>

#include "utils/base64.hpp"
#include "utils/json_value.hpp"

namespace qls::net::etcd {

namespace json = utils::json;

namespace {

// The shared exit of the strict decoders. Being [[noreturn]], it lets them use a value straight
// after the check that would have refused it.
[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("Unexpected etcd answer: " + what + ".");
}

json::Value bytes(std::string_view text) { return json::Value(utils::base64_encode(text)); }

// Written as a decimal string, the gateway's form of a 64-bit integer.
json::Value int64(std::int64_t n) { return json::Value(std::to_string(n)); }

// Also builds the request_range part of a transaction, so a field added here reaches both forms.
// An absent range_end is left out, which makes the request read the single key.
json::Object range_object(const RangeRequest& r) {
  json::Object o{{"key", bytes(r.key)}};
  if (r.range_end) o.emplace_back("range_end", bytes(*r.range_end));
  if (r.limit != 0) o.emplace_back("limit", int64(r.limit));
  return o;
}

// The value is written even when empty, while lease 0 means no lease and is left out.
json::Object put_object(const PutRequest& r) {
  json::Object o{{"key", bytes(r.key)}, {"value", bytes(r.value)}};
  if (r.lease != 0) o.emplace_back("lease", int64(r.lease));
  return o;
}

json::Object delete_object(const DeleteRangeRequest& r) {
  json::Object o{{"key", bytes(r.key)}};
  if (r.range_end) o.emplace_back("range_end", bytes(*r.range_end));
  return o;
}

// The single member's name tells the server which operation it holds. The last line assumes a
// delete: a further alternative in TxnOperation needs its own branch, or std::get throws
// std::bad_variant_access.
json::Value operation(const TxnOperation& op) {
  if (const auto* r = std::get_if<RangeRequest>(&op))
    return json::Object{{"request_range", range_object(*r)}};
  if (const auto* p = std::get_if<PutRequest>(&op))
    return json::Object{{"request_put", put_object(*p)}};
  return json::Object{{"request_delete_range", delete_object(std::get<DeleteRangeRequest>(op))}};
}

json::Value compare_object(const Compare& c) {
  // Indexed by the numeric value of Compare::Result, so the order must match that enum:
  // Result::less is 2 and gives "LESS". Reordering either one alone would send the wrong
  // condition.
  static constexpr const char* RESULTS[] = {"EQUAL", "GREATER", "LESS", "NOT_EQUAL"};
  json::Object o{{"key", bytes(c.key)},
                 {"result", json::Value(RESULTS[static_cast<int>(c.result)])}};
  // The target decides both the field's name and which member of Compare is read. The number is
  // written even when it is 0, since comparing with 0 is meaningful: create_revision equal to 0
  // holds for a key that does not exist.
  switch (c.target) {
    case Compare::Target::version:
      o.emplace_back("target", "VERSION");
      o.emplace_back("version", int64(c.number));
      break;
    case Compare::Target::create_revision:
      o.emplace_back("target", "CREATE");
      o.emplace_back("create_revision", int64(c.number));
      break;
    case Compare::Target::mod_revision:
      o.emplace_back("target", "MOD");
      o.emplace_back("mod_revision", int64(c.number));
      break;
    case Compare::Target::value:
      o.emplace_back("target", "VALUE");
      o.emplace_back("value", bytes(c.value));
      break;
    case Compare::Target::lease:
      o.emplace_back("target", "LEASE");
      o.emplace_back("lease", int64(c.number));
      break;
  }
  return o;
}

// Turns the JSON library's exception into the std::invalid_argument the decoders promise, and
// makes sure that fields can be looked up in the result.
json::Value parse_body(std::string_view body) {
  json::Value value;
  try {
    value = json::parse(body);
  } catch (const json::JsonParseError& error) {
    refuse(std::string("not JSON (") + error.what() + ")");
  }
  if (!value.is_object()) refuse("not a JSON object");
  return value;
}

// Null means the field is absent, which callers read as its zero value; a field of another kind
// throws instead. The pointer leads into `object`, which must outlive it.
const json::Value* member_of_kind(const json::Value& object, std::string_view name,
                                  json::Value::Kind kind) {
  const json::Value* v = object.find(name);
  if (v && v->kind() != kind) refuse("field '" + std::string(name) + "' of the wrong kind");
  return v;
}

// An int64 field, as a decimal string or a JSON integer; 0 when absent.
std::int64_t int64_field(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v) return 0;
  std::string_view digits;
  if (v->is_string())
    digits = v->as_string();
  else if (v->is_integer())
    digits = v->integer_text();
  else
    refuse("field '" + std::string(name) + "' is not an integer");
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Checking `end` as well as `ec` makes the whole text count: "12x" parses as 12 but stops early
  // and is refused. So are an empty string and 9223372036854775808, one above the largest value.
  if (ec != std::errc() || end != digits.data() + digits.size())
    refuse("field '" + std::string(name) + "' is not a 64-bit integer");
  return n;
}

// An absent field and an empty one both give an empty string, as the gateway omits empty bytes.
std::string bytes_field(const json::Value& object, std::string_view name) {
  const json::Value* v = member_of_kind(object, name, json::Value::Kind::string);
  if (!v) return {};
  auto decoded = utils::base64_decode(v->as_string());
  if (!decoded) refuse("field '" + std::string(name) + "' is not base64");
  return std::move(*decoded);
}

std::int64_t header_revision(const json::Value& object) {
  const json::Value* header = member_of_kind(object, "header", json::Value::Kind::object);
  return header ? int64_field(*header, "revision") : 0;
}

// Reads a plain range answer and the response_range part of a transaction alike. A range without
// keys has no "kvs" field and gives an empty list.
RangeResponse range_of(const json::Value& object) {
  RangeResponse out;
  out.revision = header_revision(object);
  out.count = int64_field(object, "count");
  if (const json::Value* kvs = member_of_kind(object, "kvs", json::Value::Kind::array)) {
    for (const json::Value& item : kvs->as_array()) {
      if (!item.is_object()) refuse("a key-value that is not an object");
      // The initialisers follow the member order of KeyValue. The last four share one type, so
      // swapping two of them would still compile.
      out.kvs.push_back(KeyValue{bytes_field(item, "key"), bytes_field(item, "value"),
                                 int64_field(item, "create_revision"),
                                 int64_field(item, "mod_revision"), int64_field(item, "version"),
                                 int64_field(item, "lease")});
    }
  }
  return out;
}

}  // namespace

// Raises the last byte that can be raised and drops what follows it: "ab" gives "ac", and "a"
// followed by 0xFF gives "b".
std::string prefix_range_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Compared as unsigned, because where char is signed the byte 0xFF reads as -1 and would pass
    // the test.
    if (static_cast<unsigned char>(end.back()) < 0xFF) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // Reached for an empty prefix or one made up of 0xFF bytes, where no greater end exists. The
  // length is given because a plain "\0" literal would make an empty string.
  return std::string(1, '\0');
}

std::string encode_range(const RangeRequest& request) {
  return json::write(json::Value(range_object(request)));
}

std::string encode_put(const PutRequest& request) {
  return json::write(json::Value(put_object(request)));
}

std::string encode_delete_range(const DeleteRangeRequest& request) {
  return json::write(json::Value(delete_object(request)));
}

// The order of operations is kept, as decode_txn returns the range answers by position. Empty
// lists are written as empty arrays.
std::string encode_txn(const TxnRequest& request) {
  json::Array compare, success, failure;
  for (const auto& c : request.compare) compare.push_back(compare_object(c));
  for (const auto& op : request.success) success.push_back(operation(op));
  for (const auto& op : request.failure) failure.push_back(operation(op));
  return json::write(json::Value(json::Object{{"compare", json::Value(std::move(compare))},
                                              {"success", json::Value(std::move(success))},
                                              {"failure", json::Value(std::move(failure))}}));
}

std::string encode_lease_grant(std::int64_t ttl_seconds) {
  return json::write(json::Value(json::Object{{"TTL", int64(ttl_seconds)}}));
}

std::string encode_lease_id(std::int64_t id) {
  return json::write(json::Value(json::Object{{"ID", int64(id)}}));
}

// Name and password go out as plain JSON strings, not in base64 like keys and values.
std::string encode_authenticate(std::string_view name, std::string_view password) {
  return json::write(
      json::Value(json::Object{{"name", json::Value(name)}, {"password", json::Value(password)}}));
}

RangeResponse decode_range(std::string_view body) { return range_of(parse_body(body)); }

TxnResponse decode_txn(std::string_view body) {
  const json::Value object = parse_body(body);
  TxnResponse out;
  out.revision = header_revision(object);
  // An absent field leaves `succeeded` false, the zero value the gateway omits.
  if (const json::Value* s = member_of_kind(object, "succeeded", json::Value::Kind::boolean))
    out.succeeded = s->as_bool();
  if (const json::Value* responses =
          member_of_kind(object, "responses", json::Value::Kind::array)) {
    for (const json::Value& item : responses->as_array()) {
      if (!item.is_object()) refuse("a transaction answer that is not an object");
      // Answers to puts and deletes are passed over, so positions count range operations only: for
      // put, range, delete, range the second range is ranges[1], not ranges[3].
      if (const json::Value* range =
              member_of_kind(item, "response_range", json::Value::Kind::object))
        out.ranges.push_back(range_of(*range));
    }
  }
  return out;
}

std::int64_t decode_revision(std::string_view body) { return header_revision(parse_body(body)); }

LeaseGrant decode_lease_grant(std::string_view body) {
  const json::Value object = parse_body(body);
  const LeaseGrant grant{int64_field(object, "ID"), int64_field(object, "TTL")};
  // Absent fields were read as 0, so this also catches an answer that lacks either of them.
  if (grant.id == 0 || grant.ttl_seconds <= 0) refuse("a lease without an ID or TTL");
  return grant;
}

std::int64_t decode_lease_keepalive(std::string_view body) {
  const json::Value object = parse_body(body);
  const json::Value* result = member_of_kind(object, "result", json::Value::Kind::object);
  if (!result) refuse("a keep-alive answer without a result");
  // A missing TTL reads as 0, the sign that the lease is gone; a negative one is raised to the
  // same 0.
  return std::max<std::int64_t>(int64_field(*result, "TTL"), 0);
}

std::string decode_authenticate(std::string_view body) {
  const json::Value object = parse_body(body);
  const json::Value* token = member_of_kind(object, "token", json::Value::Kind::string);
  if (!token || token->as_string().empty()) refuse("an authentication answer without a token");
  return token->as_string();
}

// Never refuses a body that is not JSON or has another shape, since a failed request may be
// answered by something other than etcd, such as a proxy's HTML page.
std::optional<ServerError> decode_server_error(std::string_view body) {
  json::Value object;
  try {
    object = json::parse(body);
  } catch (const json::JsonParseError&) {
    return std::nullopt;
  }
  if (!object.is_object()) return std::nullopt;
  const json::Value* holder = &object;
  // Only an object under "error" is entered. Where "error" is a plain string, code and message are
  // looked for beside it.
  if (const json::Value* inner = object.find("error"); inner && inner->is_object()) holder = inner;
  const json::Value* code = holder->find("code");
  if (!code) code = holder->find("grpc_code");
  const json::Value* message = holder->find("message");
  // A code that is an integer is required, the message is not: {"error":{"grpc_code":14}} gives
  // code 14 with an empty message.
  if (!code || !code->is_integer() || !code->as_int64()) return std::nullopt;
  ServerError error;
  error.code = static_cast<int>(*code->as_int64());
  if (message && message->is_string()) error.message = message->as_string();
  return error;
}

}  // namespace qls::net::etcd
