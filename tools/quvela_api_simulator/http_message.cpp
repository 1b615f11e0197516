/*
 * Parses the head of an HTTP/1.x request from a buffer and renders the head of a response.
 * read_request_head() can be called again as bytes arrive: it gives a default head until the blank
 * line is there, then either a complete head with its sizes or a bad one with a message. The
 * headers it stores are what keep_alive() consults, and that answer fits the argument of
 * render_head(). Reading and sending bodies is left to the caller.
 */
#include "http_message.hpp"

#include <charconv>

namespace qls::simulator {
namespace {

// Folds only ASCII letters, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

RequestHead bad(std::string error) {
  RequestHead head;
  head.status = RequestHead::Status::bad;
  head.error = std::move(error);
  return head;
}

}  // namespace

// Gives the first match when a header repeats. The pointer refers into headers and may dangle once
// that changes.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::string_view HttpRequest::path() const {
  const std::string_view t = target;
  // Without a '?' find() gives npos and substr() returns the whole target.
  return t.substr(0, t.find('?'));
}

bool HttpRequest::keep_alive() const {
  const std::string* connection = header("Connection");
  if (version == "HTTP/1.0") return connection && iequals(*connection, "keep-alive");
  return !(connection && iequals(*connection, "close"));
}

RequestHead read_request_head(std::string_view buffer) {
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Refuses a head that has not ended within the limit, so the caller need not buffer without
    // end.
    if (buffer.size() > MAX_HEAD_SIZE) return bad("Request head is too large.");
    return {};
  }
  if (end + 4 > MAX_HEAD_SIZE) return bad("Request head is too large.");
  RequestHead head;
  head.head_size = end + 4;
  // Keeps the line break of the last line, so next_line() finds one for each line. For "GET /
  // HTTP/1.1" and a blank line, end is 14, head_size 18 and rest 16 characters long.
  std::string_view rest = buffer.substr(0, end + 2);
  auto next_line = [&rest]() {
    const auto nl = rest.find("\r\n");
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 2);
    return line;
  };
  const std::string_view request_line = next_line();
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Rejects a missing second space, an empty method and an empty target. A further space would
  // land in version and fail the check below.
  if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1)
    return bad("Malformed request line.");
  head.request.method = request_line.substr(0, sp1);
  head.request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.request.version = request_line.substr(sp2 + 1);
  if (head.request.version != "HTTP/1.1" && head.request.version != "HTTP/1.0")
    return bad("Unsupported HTTP version.");
  while (!rest.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("Malformed header line.");
    head.request.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim_blanks(line.substr(colon + 1))));
  }
  if (head.request.header("Transfer-Encoding"))
    return bad("Chunked request bodies are not supported.");
  if (const std::string* length = head.request.header("Content-Length")) {
    const char* first = length->data();
    const char* last = first + length->size();
    const auto [ptr, ec] = std::from_chars(first, last, head.body_size);
    // The whole value must be digits: "12a" stops early at the a, and an empty or overflowing one
    // sets ec. Without the header, body_size keeps its default.
    if (ec != std::errc() || ptr != last) return bad("Malformed Content-Length.");
  }
  // Reached only after every check; the early returns hand back a fresh head from bad(), not this
  // half-filled one.
  head.status = RequestHead::Status::complete;
  return head;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 425:
      return "Too Early";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Content-Length is taken from the body, which is not part of the result and has to be sent after
// it. Extra headers follow the fixed ones, written as given.
std::string render_head(const HttpResponse& response, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\nServer: quvela_api_simulator\r\nContent-Type: ";
  out += response.content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(response.body.size());
  out += keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace qls::simulator
