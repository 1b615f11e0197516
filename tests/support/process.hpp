// Child processes for end-to-end tests: started with fork/exec, output to
// files, stopped on destruction.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
    // When not negative, the child's standard error instead of stderr_path
    // (a pipe or socket the test reads).
    int stderr_fd = -1;
    // The child's address-space limit (RLIMIT_AS), when given.
    std::optional<std::uint64_t> address_space_limit;
    // SIGKILL the child when the thread that starts it ends (the test
    // process crashing included), so that nothing is left running after an
    // abort. Start such a process from a thread that lives as long as it.
    bool dies_with_parent = false;
  };

  explicit Process(const Options& options);
  Process(Process&& other) noexcept
      : pid_(other.pid_), status_(other.status_), max_rss_kib_(other.max_rss_kib_) {
    other.pid_ = -1;
  }
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const noexcept { return pid_; }
  void signal(int sig) const;

  // Waits for the exit; absent when it had not ended within the time-out.
  // Returns the exit status, or 128 + signal number for a killed process.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  // The peak resident set size of the ended process and the descendants it
  // waited for, in KiB (0 before it ended).
  long max_rss_kib() const noexcept { return max_rss_kib_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  long max_rss_kib_ = 0;
};

// Reads a whole file ("" when it does not exist).
std::string read_file(const std::filesystem::path& path);

// Waits until the file exists and is not empty; false on time-out.
bool wait_for_file(const std::filesystem::path& path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until `predicate` holds, trying it every `poll`; false on time-out.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout,
                std::chrono::microseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    ::usleep(static_cast<useconds_t>(poll.count()));
  }
  return predicate();
}

// How many times `needle` occurs in `text` (overlaps counted).
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace qls::e2e
