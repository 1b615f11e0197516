/*
 * Starts a child with fork and exec, follows it until it ends, and adds small helpers for reading
 * files and counting text. wait_for() is where a child's end is noticed: it reaps the child and
 * keeps the result in status_. signal() and the destructor look at status_ first, because the
 * kernel may give a reaped process id to another process.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/fd.hpp"

namespace qls::e2e {

namespace {

// Appending keeps the earlier output when another process is started with the same path.
utils::Fd open_output(const std::filesystem::path& path) {
  if (path.empty()) return utils::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return utils::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

}  // namespace

Process::Process(const Options& options) {
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const utils::Fd out = open_output(options.stdout_path);
  const utils::Fd err = open_output(options.stderr_path);
  // Taken before the fork: if the parent dies before the child's prctl(), no death signal would
  // come, and getppid() no longer matching this id reveals it.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (options.dies_with_parent &&
        (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
      ::_exit(126);
    ::setpgid(0, 0);
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : err.get(), STDERR_FILENO);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(in, STDIN_FILENO);
    // Set before execvp(), so a PATH given here also decides where the program is looked up.
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    rusage usage{};
    // wait4() reaps like waitpid() but also reports the resource usage that holds the peak memory.
    const pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      // An exit with status 3 gives 3; a death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      max_rss_kib_ = usage.ru_maxrss;
      return status_;
    }
    // Tested after the poll, so a time-out of zero still looks once, which running() relies on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// May reap the child; a later wait_for() then returns the stored status.
bool Process::running() { return !wait_for(std::chrono::milliseconds(0)); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  return eventually(
      [&] { return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0; },
      timeout);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

}  // namespace qls::e2e
