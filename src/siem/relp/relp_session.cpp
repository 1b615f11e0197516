#include "siem/relp/relp_session.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// librelp's header declares C functions without saying so.
extern "C" {
#include <librelp.h>
}

namespace qls::siem {
namespace {

// What the receiver answered, command by command (transaction numbers start
// at 1 with the opening, the messages follow, the close comes last), and the
// first failure librelp reported. The close's answer carries no status (so
// librelp 1.11 does not read it as an answer) and is not needed: every
// command before it answered with success is the delivery.
struct SessionTally {
  explicit SessionTally(std::size_t messages) : answered(messages + 3, false) {}

  void fail(std::string text) {
    if (failure.empty()) failure = std::move(text);
  }
  void answer(int txnr, int code) {
    if (txnr <= 0 || static_cast<std::size_t>(txnr) >= answered.size() ||
        answered[static_cast<std::size_t>(txnr)]) {
      fail(fmt::format("the receiver answered an unknown command {}", txnr));
      return;
    }
    if (code != 200) {
      fail(fmt::format("the receiver answered command {} with status {}", txnr, code));
      return;
    }
    answered[static_cast<std::size_t>(txnr)] = true;
    ++answered_count;
  }
  // The opening and every message answered with success.
  bool all_answered() const {
    return failure.empty() &&
           std::find(answered.begin() + 1, answered.end() - 1, false) == answered.end() - 1;
  }
  std::size_t required() const { return answered.size() - 2; }

  std::vector<bool> answered;
  std::size_t answered_count = 0;
  std::string failure;
};

// librelp reports answers only through its debug hook, which carries no user
// pointer: the session running on this thread.
thread_local SessionTally* current_tally = nullptr;

constexpr std::string_view ANSWER_TRACE = "in rsp command handler, txnr %d, code %d";
constexpr std::string_view SERVER_CLOSE_TRACE = "in serverclose command handler";

// librelp's debug output, of which only two lines matter: an answer (read
// from the arguments, nothing is formatted) and the receiver's notice that it
// closes the session. Should a later librelp word them otherwise, no answer is
// counted and every session fails: loud, never a silent loss.
void on_trace(char* format, ...) {
  SessionTally* tally = current_tally;
  if (tally == nullptr || format == nullptr) return;
  const std::string_view text(format);
  if (text.starts_with(ANSWER_TRACE)) {
    va_list args;
    va_start(args, format);
    const int txnr = va_arg(args, int);
    const int code = va_arg(args, int);
    va_end(args);
    tally->answer(txnr, code);
  } else if (text.starts_with(SERVER_CLOSE_TRACE)) {
    tally->fail("the receiver closed the session");
  }
}

std::string code_text(relpRetVal code) {
  switch (code) {
    case RELP_RET_SESSION_BROKEN:
      return "session broken";
    case RELP_RET_TIMED_OUT:
      return "timed out";
    case RELP_RET_IO_ERR:
      return "input/output error";
    case RELP_RET_SESSION_CLOSED:
      return "session closed by the receiver";
    case RELP_RET_RSP_STATE_ERR:
      return "error answer";
    case RELP_RET_RQD_FEAT_MISSING:
      return "the receiver does not take syslog commands";
    default:
      return fmt::format("librelp error {}", code);
  }
}

void on_error(void* user, char* object, char* message, relpRetVal code) {
  if (user == nullptr) return;
  static_cast<SessionTally*>(user)->fail(fmt::format("{} ({}; {})", message ? message : "error",
                                                     object ? object : "session", code_text(code)));
}

void on_auth_error(void* user, char* /*authinfo*/, char* message, relpRetVal code) {
  if (user == nullptr) return;
  static_cast<SessionTally*>(user)->fail(
      fmt::format("authentication failed: {} ({})", message ? message : "", code_text(code)));
}

void on_generic_error(char* object, char* message, relpRetVal code) {
  if (current_tally == nullptr) return;
  current_tally->fail(fmt::format("{} ({}; {})", message ? message : "error",
                                  object ? object : "librelp", code_text(code)));
}

struct EngineDeleter {
  void operator()(relpEngine_t* engine) const { relpEngineDestruct(&engine); }
};
using Engine = std::unique_ptr<relpEngine_t, EngineDeleter>;

// The client of one session: destroying it closes the session, waiting for
// the receiver's answer to the close (bounded by the session time-out).
class Client {
 public:
  explicit Client(relpEngine_t* engine) : engine_(engine) {
    if (const relpRetVal rc = relpEngineCltConstruct(engine_, &client_); rc != RELP_RET_OK)
      throw RelpSessionError(fmt::format("cannot create a RELP client ({})", code_text(rc)));
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  relpClt_t* get() const noexcept { return client_; }
  void close() {
    if (client_ != nullptr) relpEngineCltDestruct(engine_, &client_);
    client_ = nullptr;
  }

 private:
  relpEngine_t* engine_;
  relpClt_t* client_ = nullptr;
};

// Writing to a connection the receiver reset raises SIGPIPE, which would end
// the process: blocked on this thread while librelp runs, any such signal
// left pending is taken before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

class TallyScope {
 public:
  explicit TallyScope(SessionTally& tally) { current_tally = &tally; }
  ~TallyScope() { current_tally = nullptr; }
  TallyScope(const TallyScope&) = delete;
  TallyScope& operator=(const TallyScope&) = delete;
};

void check(relpRetVal rc, const char* what) {
  if (rc != RELP_RET_OK)
    throw RelpSessionError(
        fmt::format("cannot set up the RELP session: {} ({})", what, code_text(rc)));
}

}  // namespace

void send_relp_messages(const RelpSessionSettings& settings,
                        std::span<const std::string_view> messages, int* stop) {
  SessionTally tally(messages.size());
  const SigpipeBlock sigpipe_block;
  const TallyScope tally_scope(tally);

  relpEngine_t* raw_engine = nullptr;
  if (relpEngineConstruct(&raw_engine) != RELP_RET_OK)
    throw RelpSessionError("cannot create the RELP engine");
  const Engine engine(raw_engine);
  check(relpEngineSetDbgprint(engine.get(), on_trace), "debug hook");
  check(relpEngineSetOnErr(engine.get(), on_error), "error hook");
  check(relpEngineSetOnAuthErr(engine.get(), on_auth_error), "error hook");
  check(relpEngineSetOnGenericErr(engine.get(), on_generic_error), "error hook");
  check(relpEngineSetEnableCmd(
            engine.get(),
            const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("syslog")),
            eRelpCmdState_Required),
        "syslog command");
  if (stop != nullptr) relpEngineSetShutdownImmdtPtr(engine.get(), stop);

  {
    Client client(engine.get());
    check(relpCltSetUsrPtr(client.get(), &tally), "user pointer");
    check(relpCltSetTimeout(client.get(), static_cast<unsigned>(settings.session_timeout_seconds)),
          "time-out");
    check(relpCltSetConnTimeout(client.get(), settings.connection_timeout_seconds),
          "connection time-out");
    // Room for the whole batch: a send never waits for answers, and the close
    // never finds the window full (librelp would then report the session
    // broken after one second). The receiver's answers are all awaited at the
    // close instead, bounded by the session time-out.
    check(relpCltSetWindowSize(client.get(),
                               static_cast<int>(std::max<std::size_t>(messages.size() + 16, 128))),
          "window size");

    std::string host = settings.hostname;
    std::string port = std::to_string(settings.port);
    const relpRetVal connected =
        relpCltConnect(client.get(), AF_UNSPEC, reinterpret_cast<unsigned char*>(port.data()),
                       reinterpret_cast<unsigned char*>(host.data()));
    if (connected != RELP_RET_OK) {
      tally.fail(fmt::format("cannot open the session ({})", code_text(connected)));
    } else {
      relpCltHintBurstBegin(client.get());
      for (const std::string_view message : messages) {
        const relpRetVal rc = relpCltSendSyslog(
            client.get(),
            const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(message.data())),
            message.size());
        if (rc != RELP_RET_OK) {
          tally.fail(fmt::format("cannot send a message ({})", code_text(rc)));
          break;
        }
      }
      relpCltHintBurstEnd(client.get());
    }
    // Sends the close and reads the receiver's answers until the answer to
    // the close, which it gives only after answering every command before it
    // (bounded by the session time-out).
    client.close();
  }

  if (tally.all_answered()) return;
  if (!tally.failure.empty()) throw RelpSessionError(tally.failure);
  const auto unanswered = std::find(tally.answered.begin() + 1, tally.answered.end(), false);
  throw RelpSessionError(
      fmt::format("the receiver acknowledged {} of {} commands (the first unanswered: {})",
                  tally.answered_count, tally.required(), unanswered - tally.answered.begin()));
}

}  // namespace qls::siem
