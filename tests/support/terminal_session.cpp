/*
 * Runs a program inside a private tmux server and reads it back through tmux commands and files in
 * the test's directory. The constructor starts the server with a shell that waits for a go file,
 * asks for both process ids, starts the recording and only then writes the go file. The screen
 * comes from tmux itself, the raw bytes and the exit status from files that the pane's side
 * writes. The destructor works by the two process ids, pane first.
 */
#include "support/terminal_session.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace qls::e2e {

namespace fs = std::filesystem;

namespace {

const std::string SESSION = "qls";

// Waits until no process has `pid` any more; false on time-out.
bool gone(pid_t pid, std::chrono::milliseconds timeout) {
  // Signal 0 sends nothing and only checks the pid. A process that has ended but is not yet reaped
  // still counts as present, hence the time limit.
  return eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, timeout);
}

}  // namespace

std::string TerminalSession::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"tmux", "-S", socket_.string(), "-f",
                                   (dir_ / "tmux.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = dir_ / "tmux.out";
  // The file is shared by all commands, so an earlier answer must not be left to be read as this
  // one's.
  fs::remove(out);
  Process process(Process::Options{.argv = argv, .stdout_path = out, .stderr_path = out});
  const auto status = process.wait_for(std::chrono::seconds(10));
  const std::string text = read_file(out);
  if (status != 0) throw std::runtime_error(fmt::format("tmux {} failed: {}", args.front(), text));
  return text;
}

TerminalSession::TerminalSession(const fs::path& dir, const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env, int columns,
                                 int rows)
    : dir_(dir),
      socket_(dir / "tmux.socket"),
      raw_(dir / "terminal.raw"),
      status_(dir / "terminal.status") {
  // remain-on-exit keeps the pane readable after the program ends, and without a status line the
  // program gets every row. The temporary stream closes with the statement, so the file is
  // complete before tmux reads it.
  std::ofstream(dir_ / "tmux.conf") << "set -g remain-on-exit on\n"
                                       "set -g status off\n"
                                       "set -g history-limit 10000\n";
  // The program waits for the go file, so that pipe-pane records from its
  // first byte; the shell that runs it keeps its exit status in a file (tmux
  // itself does not always reap a pane's process before it reports it dead).
  const fs::path go = dir_ / "terminal.go";
  // The go file is $0 and the status file $1; after the shift "$@" is the program with its
  // arguments. The status is written under another name and moved, so a reader finds no
  // half-written file.
  std::vector<std::string> command = {
      "sh", "-c",
      "g=\"$0\" s=\"$1\"; shift; while [ ! -e \"$g\" ]; do sleep 0.02; done; \"$@\"; "
      "echo $? > \"$s.tmp\" && mv \"$s.tmp\" \"$s\"",
      go.string(), status_.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<std::string> args = {"tmux",
                                   "-S",
                                   socket_.string(),
                                   "-f",
                                   (dir_ / "tmux.conf").string(),
                                   "new-session",
                                   "-d",
                                   "-s",
                                   SESSION,
                                   "-x",
                                   std::to_string(columns),
                                   "-y",
                                   std::to_string(rows)};
  args.insert(args.end(), command.begin(), command.end());
  const fs::path out = dir_ / "tmux.out";
  // Not through tmux(), which passes no environment: this command starts the server, and the
  // program gets `env` through it.
  Process start(Process::Options{.argv = args, .env = env, .stdout_path = out, .stderr_path = out});
  if (start.wait_for(std::chrono::seconds(10)) != 0)
    throw std::runtime_error("tmux new-session failed: " + read_file(out));
  server_pid_ = std::stoi(tmux({"display-message", "-p", "-t", SESSION, "#{pid}"}));
  pane_pid_ = std::stoi(tmux({"display-message", "-p", "-t", SESSION, "#{pane_pid}"}));
  tmux({"pipe-pane", "-t", SESSION, "-o", fmt::format("cat >> '{}'", raw_.string())});
  std::ofstream(go).put('\n');
}

// The pane goes first, while the server, its parent, is still there to reap it. A negative pid
// addresses the whole process group, so the program's children in that group go too.
TerminalSession::~TerminalSession() {
  // The pane's shell leads the program's process group.
  if (pane_pid_ > 0 && ::kill(-pane_pid_, 0) == 0) {
    ::kill(-pane_pid_, SIGKILL);
    (void)gone(pane_pid_, std::chrono::seconds(5));
  }
  if (server_pid_ > 0) {
    ::kill(server_pid_, SIGTERM);
    if (!gone(server_pid_, std::chrono::seconds(5))) ::kill(server_pid_, SIGKILL);
  }
}

std::string TerminalSession::screen() const {
  return tmux({"capture-pane", "-p", "-J", "-t", SESSION});
}

std::string TerminalSession::history() const {
  // "-S -" starts at the oldest row kept, up to 10000 rows above the screen.
  return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", SESSION});
}

std::string TerminalSession::raw_output() const { return read_file(raw_); }

void TerminalSession::resize(int columns, int rows) const {
  tmux({"resize-window", "-t", SESSION, "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::optional<int> TerminalSession::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::optional<int> status;
  eventually(
      [&] {
        const std::string text = read_file(status_);
        // No text means the program still runs. Once moved into place the file holds the whole
        // number, such as 137 (128 + 9) after a SIGKILL.
        if (text.empty()) return false;
        status = std::stoi(text);
        return true;
      },
      timeout, std::chrono::milliseconds(20));
  return status;
}

}  // namespace qls::e2e
