// A real terminal for a program under test: a private tmux server (its own
// socket and configuration in the test's directory) holding one window that
// runs the program on a pseudo-terminal, read back as the screen a user sees
// (capture-pane) and as the raw bytes the program wrote (pipe-pane).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qls::e2e {

class TerminalSession {
 public:
  // Starts the server with a window of `columns` x `rows` running `argv`
  // with `env` added to the environment; the program starts only once the
  // raw output is being recorded. Throws std::runtime_error when tmux fails.
  TerminalSession(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, int columns, int rows);
  // Kills the program if it still runs, then the server, by their process ids.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // The visible rows, a line wrapped by the terminal joined again, trailing
  // blanks dropped.
  std::string screen() const;
  // Every row the window holds: what scrolled off the top, then the screen.
  std::string history() const;
  // Everything the program wrote to the terminal, control sequences included.
  std::string raw_output() const;

  // Resizes the window, which sends the program SIGWINCH.
  void resize(int columns, int rows) const;
  // The program's exit status once it has ended (128 + the signal's number
  // for one killed by a signal, as the shell tells); nothing on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::filesystem::path raw_;
  std::filesystem::path status_;
  pid_t server_pid_ = -1;
  pid_t pane_pid_ = -1;
};

}  // namespace qls::e2e
