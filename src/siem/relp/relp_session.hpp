// One RELP session (rsyslog's reliable event logging protocol) over a plain
// TCP connection on the event loop: the opening offer, `syslog` commands
// written many to a system call, their answers read many to a call, and the
// close. Between operations the session keeps only its descriptor, so it is
// tied to no event loop: each operation runs on the executor of the
// coroutine that awaits it. Every command is answered by the receiver once it has taken the
// message, so a session may carry any number of batches: each batch counts
// once every one of its commands was answered with success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace qls::siem {

struct RelpSessionSettings {
  std::string hostname;
  std::int64_t port = 0;
  // Bound on connecting and on the receiver's answer to the opening.
  double connection_timeout_seconds = 10;
  // Bound on every wait once open: for the socket to take more bytes, for the
  // receiver's next answer (the answer to the close included).
  double session_timeout_seconds = 60;
};

// A session that failed; the message says what failed in the words an
// operator can act on (the receiver, and what it did or did not do).
class RelpSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends one `syslog` command frame: "{txnr} syslog {length} {message}\n".
void append_syslog_frame(std::string& frames, std::uint32_t txnr, std::string_view message);

class RelpSession {
 public:
  // Connects (resolving the host name, trying its addresses in order) and
  // opens the session: the receiver must answer the offer with success and
  // take `syslog` commands. Throws RelpSessionError; cancellation passes out
  // as boost::system::system_error (operation_aborted).
  static boost::asio::awaitable<std::unique_ptr<RelpSession>> open(RelpSessionSettings settings);
  ~RelpSession();
  RelpSession(const RelpSession&) = delete;
  RelpSession& operator=(const RelpSession&) = delete;

  // Sends every message as one `syslog` command and returns once the
  // receiver has answered each with success ("200"). Throws RelpSessionError
  // for an error answer, a missing answer (the session time-out), the
  // receiver's close notice, end of stream or reset; the session is then
  // unusable. The messages must stay valid until the call returns.
  boost::asio::awaitable<void> send(std::span<const std::string_view> messages);

  // Sends the close and waits for its answer and the receiver's end of
  // stream (bounded by the session time-out). Throws RelpSessionError.
  boost::asio::awaitable<void> close();

  // True while the receiver has neither sent anything unasked (a close
  // notice) nor ended or reset the connection: the session can carry another
  // batch. Never waits.
  bool is_quiet();

 private:
  struct Answer;
  class Attached;
  explicit RelpSession(RelpSessionSettings settings);
  // Writes `buffers` whole, each write bounded by the session time-out.
  template <class Buffers>
  boost::asio::awaitable<void> write_all(const Buffers& buffers);
  // The next frame from the receiver; waits as long as it takes.
  boost::asio::awaitable<Answer> next_answer();
  // Runs `phase` (reads through next_answer) and ends it with
  // RelpSessionError once the receiver has sent nothing for the session
  // time-out.
  boost::asio::awaitable<void> until_silent(boost::asio::awaitable<void> phase);
  std::uint32_t next_txnr();
  std::string where() const;

  RelpSessionSettings settings_;
  // The connection between operations, and its address family.
  utils::Fd fd_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  // The connection while an operation runs.
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::string input_;  // bytes read but not yet parsed
  std::chrono::steady_clock::time_point last_read_;
  // While a batch's answers are outstanding: the fewest bytes they can take
  // (SO_RCVLOWAT), so that the loop wakes for many answers at a time rather
  // than for each; 1 otherwise.
  std::size_t low_water_ = 1;
  std::size_t wanted_answers_ = 0;  // answers the batch still waits for
  void set_low_water(std::size_t bytes);
  std::uint32_t txnr_ = 0;
};

}  // namespace qls::siem
