/*
 * Decides whether a log request is properly signed and well formed, and builds the JSON text of a
 * refusal. check_signature looks at the headers first and then recomputes the HMAC over the
 * request; parse_log_query_body turns the JSON body into a LogQueryBody. Both stop at the first
 * failed check by throwing ApiError, whose fields a caller can pass on to error_body. No state is
 * kept between calls.
 */
#include "request_checks.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "utils/json_value.hpp"
#include "utils/text.hpp"

namespace qls::simulator {
namespace {

namespace json = utils::json;

// Being [[noreturn]], this and bad_request let the checks below dereference a pointer or optional
// right after the test that refuses an empty one.
[[noreturn]] void unauthorized(int code, const std::string& message) {
  throw ApiError(401, "UnauthorizedException", code, message);
}

[[noreturn]] void bad_request(const std::string& message) {
  throw ApiError(400, "BadRequestException", 40000, message);
}

}  // namespace

std::string error_body(std::string_view exception, long long code, std::string_view message) {
  std::string out = "{\"result\":{\"exception\":";
  json::write_string(out, exception);
  out += ",\"code\":" + std::to_string(code) + ",\"errorMessage\":";
  json::write_string(out, message);
  out += "}}";
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return utils::to_lower_hex(std::span<const unsigned char>(digest, length));
}

void check_signature(const HttpRequest& request, const Credentials& credentials, Micros now,
                     Micros max_skew) {
  // The match is exact, so "application/json; charset=utf-8" is refused as well.
  for (const char* name : {"Accept", "Content-Type"}) {
    const std::string* value = request.header(name);
    if (!value || *value != "application/json")
      unauthorized(40100, std::string(name) + " must be application/json.");
  }
  const std::string* token = request.header("X-Quvela-System-Token");
  const std::string* date = request.header("X-Date");
  const std::string* signature = request.header("X-Quvela-Signature");
  const std::string* host = request.header("Host");
  if (!token || !date || !signature) unauthorized(40100, "Signed request headers are missing.");
  if (!host) unauthorized(40100, "Host header is missing.");
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  if (token->size() != credentials.system_token.size() ||
      CRYPTO_memcmp(token->data(), credentials.system_token.data(), token->size()) != 0) {
    unauthorized(40101, "System token is not known.");
  }
  const auto signed_at = parse_http_date(*date);
  if (!signed_at) unauthorized(40102, "X-Date must be an HTTP date.");
  // The distance counts in both directions, in microseconds: with a max_skew of 300000000, a date
  // 301 seconds early or late is refused and one exactly 300 seconds off passes.
  if (max_skew > 0 && std::llabs(*signed_at - now) > max_skew)
    unauthorized(40102, "X-Date is too far from now.");
  // The parts are joined without separators, and the date goes in as the header's own text rather
  // than the parsed time, so the client must sign the exact bytes it sends.
  const std::string expected =
      hmac_sha256_hex(credentials.secret_key,
                      request.method + "https://" + *host + request.target + request.body + *date);
  // The expected digest is in lower case, so the same digest in upper-case hexadecimal does not
  // match.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    unauthorized(40103, "Signature is invalid.");
  }
}

LogQueryBody parse_log_query_body(std::string_view body) {
  json::Value v;
  try {
    v = json::parse(body, {.allow_non_finite = false, .max_depth = 32});
  } catch (const json::JsonParseError&) {
    bad_request("Request body must be JSON.");
  }
  if (!v.is_object()) bad_request("Request body must be a JSON object.");
  LogQueryBody query;
  const json::Value* per_page = v.find("perPage");
  // A missing perPage and one that is not an integer both end as an empty n, hence the single
  // message.
  const auto n = per_page && per_page->is_integer() ? per_page->as_int64() : std::nullopt;
  if (!n) bad_request("perPage must be an integer.");
  if (*n < 15 || *n > 1000) bad_request("perPage must be between 15 and 1000.");
  query.per_page = static_cast<int>(*n);
  const json::Value* sort = v.find("sortBy");
  const json::Value* field = sort ? sort->find("sortField") : nullptr;
  const json::Value* order = sort ? sort->find("sortOrder") : nullptr;
  if (!field || !order || !field->is_string() || !order->is_string() ||
      field->as_string() != "createdAt" || order->as_string() != "asc") {
    bad_request("sortBy must be {\"sortField\":\"createdAt\",\"sortOrder\":\"asc\"}.");
  }
  if (const json::Value* filter = v.find("filterBy"); filter && !filter->is_null()) {
    if (!filter->is_object()) bad_request("filterBy must be a JSON object.");
    // An absent bound leaves that side open, but one that is present and unreadable is refused, so
    // a mistyped date cannot silently widen the query.
    auto bound = [&](const char* name) -> std::optional<Micros> {
      const json::Value* b = filter->find(name);
      if (!b) return std::nullopt;
      const auto t = b->is_string() ? parse_query_datetime(b->as_string()) : std::nullopt;
      if (!t)
        bad_request(std::string("filterBy.") + name +
                    " must be a date-time \"YYYY-MM-DD HH:MM:SS\".");
      return t;
    };
    query.from = bound("from");
    query.to = bound("to");
    if (const json::Value* search = filter->find("search")) {
      if (!search->is_string()) bad_request("filterBy.search must be a string.");
      query.search = search->as_string();
    }
  }
  // Unlike filterBy, an explicit null is refused here; a query without a cursor must leave the
  // member out.
  if (const json::Value* cursor = v.find("cursor")) {
    if (!cursor->is_string()) bad_request("cursor must be a string.");
    query.cursor = cursor->as_string();
  }
  return query;
}

}  // namespace qls::simulator
