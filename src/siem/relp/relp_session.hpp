// One RELP session through librelp, run to its end on the calling thread:
// librelp has its own engine and blocks in every call, so callers run this on
// a thread of their own, never on the event loop.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qls::siem {

struct RelpSessionSettings {
  std::string hostname;
  std::int64_t port = 0;
  // librelp counts time-outs in whole seconds.
  int connection_timeout_seconds = 10;
  // Bound on every wait once connected: for the socket to take more bytes,
  // for the receiver's answers (the answer to the close included).
  int session_timeout_seconds = 60;
};

// A session that ended without every message acknowledged; the message says
// what failed, as librelp or the receiver reported it.
class RelpSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens a session, sends every message as one RELP `syslog` command, closes
// the session and returns only once the receiver has answered the opening
// and every command with success ("200"). Throws RelpSessionError
// otherwise (nothing sent when the opening failed). `stop`, when set to
// non-zero from another thread (through std::atomic_ref), makes librelp give
// up at its next wake-up, which is bounded by the time-outs.
void send_relp_messages(const RelpSessionSettings& settings,
                        std::span<const std::string_view> messages, int* stop);

}  // namespace qls::siem
