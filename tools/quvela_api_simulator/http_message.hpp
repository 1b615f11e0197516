// The small part of HTTP/1.1 the simulator needs: reading requests with a
// Content-Length body from a byte buffer, and writing responses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qls::simulator {

struct HttpRequest {
  std::string method;
  std::string target;   // request target as sent, e.g. "/api/admin/logs/audit"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // values trimmed
  std::string body;

  // First header of that name (compared without case); null when absent.
  const std::string* header(std::string_view name) const;
  // The path part of the target, without a query.
  std::string_view path() const;
  // Whether the connection stays open after the answer (HTTP/1.1 unless "Connection: close").
  bool keep_alive() const;
};

// Outcome of reading the head of a request from the front of a buffer.
struct RequestHead {
  enum class Status { incomplete, complete, bad };
  Status status = Status::incomplete;
  HttpRequest request;        // without body
  std::size_t head_size = 0;  // bytes of request line and headers, blank line included
  std::size_t body_size = 0;  // Content-Length
  std::string error;          // for Status::bad
};

constexpr std::size_t MAX_HEAD_SIZE = 64 * 1024;

// Reads the request line and headers at the front of `buffer`. A head larger than MAX_HEAD_SIZE, a
// malformed line, a chunked body or an unreadable Content-Length is Status::bad.
RequestHead read_request_head(std::string_view buffer);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>>
      headers;  // besides Content-Length and Connection
  std::string body;
  std::string content_type = "application/json";
};

// The status line and headers of a response on the wire, blank line included; the body follows
// them.
std::string render_head(const HttpResponse& response, bool keep_alive);

// Reason phrase of a status ("Service Unavailable"); "Status" for an unknown one.
std::string_view reason_phrase(int status);

}  // namespace qls::simulator
