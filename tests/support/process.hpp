// Child processes for end-to-end tests: started with fork/exec, output to
// files, stopped on destruction.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qls::e2e {

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
    std::filesystem::path stdout_path;       // empty: /dev/null
    std::filesystem::path stderr_path;       // empty: /dev/null
  };

  explicit Process(const Options& options);
  Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const noexcept { return pid_; }
  void signal(int sig) const;

  // Waits for the exit; absent when it had not ended within the time-out.
  // Returns the exit status, or 128 + signal number for a killed process.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Reads a whole file ("" when it does not exist).
std::string read_file(const std::filesystem::path& path);

// Waits until the file exists and is not empty; false on time-out.
bool wait_for_file(const std::filesystem::path& path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until `predicate` holds; false on time-out.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    ::usleep(20'000);
  }
  return predicate();
}

}  // namespace qls::e2e
