/*
 * Parses request heads out of a byte buffer and renders the head of an answer. read_head cuts off
 * the request line and the fields, copies them into a Request and reports how many bytes the head
 * takes and how many body bytes should follow. The Request methods then interpret those stored
 * strings each time they are called. Reading the body and sending the reply's body are left to the
 * caller.
 */
#include "http_wire.hpp"

#include <charconv>

namespace qls::siem_simulator {
namespace {

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Starts from a fresh Head, so a refusal carries none of the fields or sizes parsed so far.
Head refused(std::string error) {
  Head head;
  head.state = Head::State::bad;
  head.error = std::move(error);
  return head;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In "a%20b+c" both the escape and the plus become blanks, and %41 gives 4 * 16 + 1 = 65, the
// letter A. A '%' without two hexadecimal digits after it is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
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
    case 406:
      return "Not Acceptable";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Scripted faults may use any status from 100 to 599, so a number not listed still needs some
    // phrase.
    default:
      return "Status";
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::string_view Request::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

std::optional<std::string> Request::query(std::string_view name) const {
  const auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // The name is decoded before comparing and the first match wins. For "a=1&b", asking for b
    // gives an empty string, which differs from the absent value for a name not in the query.
    if (percent_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool Request::keep_alive() const {
  const std::string* connection = header("Connection");
  if (version == "HTTP/1.0") return connection && iequals(*connection, "keep-alive");
  return !(connection && iequals(*connection, "close"));
}

Head read_head(std::string_view buffer) {
  const auto end = buffer.find("\r\n\r\n");
  // A head that has not ended is incomplete, and the caller can try again with more bytes, until
  // the buffer passes the limit; this bounds what a client can make it hold.
  if (end == std::string_view::npos)
    return buffer.size() > MAX_HEAD_BYTES ? refused("Request head is too large.") : Head{};
  if (end + 4 > MAX_HEAD_BYTES) return refused("Request head is too large.");
  Head head;
  head.head_bytes = end + 4;
  // Keeps the line end of the last line but not the blank line, so take_line finds a CRLF each
  // time and `lines` is empty exactly when the fields are used up.
  std::string_view lines = buffer.substr(0, end + 2);
  auto take_line = [&lines] {
    const auto crlf = lines.find("\r\n");
    const std::string_view line = lines.substr(0, crlf);
    lines.remove_prefix(crlf + 2);
    return line;
  };
  const std::string_view start = take_line();
  const auto first = start.find(' ');
  const auto second = first == std::string_view::npos ? first : start.find(' ', first + 1);
  // Wants two blanks with something before the first and between them: "GET / HTTP/1.1" has them
  // at 3 and 5, which makes the target "/".
  if (second == std::string_view::npos || first == 0 || second == first + 1)
    return refused("Malformed request line.");
  Request& r = head.request;
  r.method = start.substr(0, first);
  r.target = start.substr(first + 1, second - first - 1);
  r.version = start.substr(second + 1);
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return refused("Unsupported version.");
  while (!lines.empty()) {
    const std::string_view line = take_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refused("Malformed header field.");
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(strip(line.substr(colon + 1))));
  }
  if (r.header("Transfer-Encoding")) return refused("Chunked request bodies are not supported.");
  if (const std::string* length = r.header("Content-Length")) {
    const char* last = length->data() + length->size();
    const auto [ptr, ec] = std::from_chars(length->data(), last, head.body_bytes);
    // The whole value must be a number that fits: an empty value, "-1", "12a" and an overflow are
    // all refused. Without the field, body_bytes stays 0.
    if (ec != std::errc() || ptr != last) return refused("Malformed Content-Length.");
  }
  head.state = Head::State::complete;
  return head;
}

std::string render_head(const Reply& reply, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  out += reason(reply.status);
  out += "\r\nContent-Type: " + reply.content_type;
  out += "\r\nContent-Length: " + std::to_string(reply.body.size());
  // Ends with its own CRLF so each extra field starts on a new line, and the last CRLF makes the
  // blank line even when there are none.
  out += keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace qls::siem_simulator
