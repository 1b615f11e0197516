// A helper process started by a test (TLS server, proxy, Admin API simulator)
// and stopped when the test ends, plus the small socket helpers to reach it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qls::test_support {

// Runs a command to its end; throws unless it exits with status 0. Output
// goes to `log_path` when given.
inline void run_command(const std::vector<std::string>& argv,
                        const std::string& log_path = "/dev/null") {
  const std::string command_line = [&] {
    std::string line;
    for (const auto& a : argv) line += "'" + a + "' ";
    return line + ">'" + log_path + "' 2>&1";
  }();
  if (std::system(command_line.c_str()) != 0)
    throw std::runtime_error("command failed: " + command_line);
}

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with stdout and stderr to `log_path`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
               const std::string& working_dir = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Polls until the process accepts connections on the port; throws when it
  // exits first or never does.
  void wait_for_port(int port) {
    for (int i = 0; i < 1000; ++i) {
      if (accepts_connections(port)) return;
      if (!running()) throw std::runtime_error("helper process exited before listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("helper process never listened");
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace qls::test_support
