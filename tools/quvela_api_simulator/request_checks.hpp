// What the service checks on a log request before it answers with a page:
// the signed headers and the query body.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http_message.hpp"
#include "sim_time.hpp"

namespace qls::simulator {

struct Credentials {
  std::string system_token;
  std::string secret_key;
};

// A refusal, answered with `status` and an error body
// {"result":{"exception":...,"code":...,"errorMessage":...}}.
struct ApiError : std::runtime_error {
  ApiError(int status_, std::string exception_, int code_, const std::string& message)
      : std::runtime_error(message),
        status(status_),
        exception(std::move(exception_)),
        code(code_) {}
  int status;
  std::string exception;
  int code;
};

// The JSON error body of the service.
std::string error_body(std::string_view exception, long long code, std::string_view message);

// Lower-case hexadecimal HMAC-SHA256 of `message` keyed with `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Checks the five signed headers and the signature over method, "https://" + Host + target, body
// and X-Date. An X-Date further than `max_skew` from `now` is refused unless `max_skew` is 0.
// Throws ApiError (401).
void check_signature(const HttpRequest& request, const Credentials& credentials, Micros now,
                     Micros max_skew);

// The log query of a request body.
struct LogQueryBody {
  int per_page = 0;
  std::optional<Micros> from;
  std::optional<Micros> to;
  std::optional<std::string> search;
  std::optional<std::string> cursor;
};

// Reads and checks the body; throws ApiError (400) naming the offending member.
LogQueryBody parse_log_query_body(std::string_view body);

}  // namespace qls::simulator
