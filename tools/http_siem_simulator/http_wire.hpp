// HTTP/1.1 as the simulator speaks it: request heads read from the front of a
// byte buffer (bodies by Content-Length only), and answers rendered for the
// wire.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qls::siem_simulator {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;
  Fields headers;  // values without surrounding blanks
  std::string body;

  // The first field of that name (compared without case), or null.
  const std::string* header(std::string_view name) const;
  // The target without its query.
  std::string_view path() const;
  // The value of a query parameter, percent-decoded ('+' as a blank); absent
  // when the query does not name it.
  std::optional<std::string> query(std::string_view name) const;
  // HTTP/1.1 keeps the connection unless asked to close; 1.0 only when asked.
  bool keep_alive() const;
};

// What reading the front of a buffer gave.
struct Head {
  enum class State { incomplete, complete, bad };
  State state = State::incomplete;
  Request request;             // without its body
  std::size_t head_bytes = 0;  // request line, fields and the blank line
  std::size_t body_bytes = 0;  // Content-Length
  std::string error;           // for State::bad
};

inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// Reads a request head. A head over MAX_HEAD_BYTES, a malformed line, a
// chunked body or an unreadable Content-Length is State::bad.
Head read_head(std::string_view buffer);

// An answer, or the decision to drop the connection without one.
struct Reply {
  int status = 200;
  Fields headers;  // besides Content-Type, Content-Length and Connection
  std::string content_type = "application/json; charset=UTF-8";
  std::string body;
  int delay_ms = 0;   // waited before answering (or dropping)
  bool drop = false;  // close the connection instead of answering
};

// The status line and fields of `reply`, the blank line included.
std::string render_head(const Reply& reply, bool keep_alive);

bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace qls::siem_simulator
