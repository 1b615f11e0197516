// The service manager's side of a continuous run: readiness, reload,
// stopping and the watchdog's keep-alive, heard on a notification socket of
// the test's own (NOTIFY_SOCKET), as systemd would hear them.
//
// The keep-alive must come from the event loop, so that a hung loop stops it.
// The loop is hung here by a real cause rather than a hook of the program's:
// its standard error is a pipe that nobody reads (as when the journal stalls),
// filled by the test, so that the next error line blocks the loop in write().
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"
#include "support/pipe.hpp"
#include "utils/fd.hpp"

namespace qls::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// An AF_UNIX datagram socket bound at a path, read by a thread that keeps
// every message with the time it came.
class NotifySocket {
 public:
  struct Message {
    std::string text;
    Clock::time_point at;
  };

  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd_.is_open() ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path.string());
    timeval timeout{0, 50'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!done_) {
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        messages_.push_back({std::string(buffer, static_cast<std::size_t>(n)), Clock::now()});
      }
    });
  }
  ~NotifySocket() {
    done_ = true;
    reader_.join();
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The index of the first message from `from` on that starts with `text`.
  std::optional<std::size_t> find(const std::string& text, std::size_t from = 0) const {
    const auto all = messages();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].text.starts_with(text)) return i;
    return std::nullopt;
  }
  std::optional<std::size_t> wait_for(const std::string& text, std::size_t from = 0,
                                      std::chrono::milliseconds timeout = 30s) const {
    std::optional<std::size_t> found;
    eventually([&] { return (found = find(text, from)).has_value(); }, timeout);
    return found;
  }
  std::size_t count(const std::string& text, std::size_t from = 0) const {
    const auto all = messages();
    return static_cast<std::size_t>(
        std::count_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                      all.end(), [&](const Message& m) { return m.text == text; }));
  }

 private:
  std::filesystem::path path_;
  utils::Fd fd_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

constexpr auto WATCHDOG_PERIOD = 400ms;  // keep-alives every 200 ms

TEST(ServiceNotify, ReadyReloadStoppingAndAKeepAliveThatStopsWhileTheLoopIsBlocked) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 5);
  const Receiver receiver = env.start_receiver();
  const int metrics_port = test_support::free_loopback_port();
  const std::string metrics = fmt::format("metrics:\n  listen: \"127.0.0.1:{}\"\n", metrics_port);
  env.write_config(tcp_job_yaml("notify", {"audit"}, receiver.port), metrics);

  NotifySocket notify(env.dir() / "notify.sock");
  test_support::Pipe err;  // the program's standard error, read by nobody for a while
  ASSERT_GE(::fcntl(err.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  env.set_program_stderr(err.write_end.get());
  env.set_program_env("NOTIFY_SOCKET", (env.dir() / "notify.sock").string());
  env.set_program_env(
      "WATCHDOG_USEC",
      std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(WATCHDOG_PERIOD).count()));
  auto program = env.start_program(false);

  // Ready once the jobs have started and the metrics server listens.
  const auto ready = notify.wait_for("READY=1");
  ASSERT_TRUE(ready) << env.program_log();
  EXPECT_THAT(env.program_log(), HasSubstr("Continuous synchronization started: sync_jobs=1"));
  EXPECT_TRUE(test_support::accepts_connections(metrics_port));
  EXPECT_EQ(notify.count("READY=1"), 1u);

  // Keep-alives at half the period.
  ASSERT_TRUE(eventually([&] { return notify.count("WATCHDOG=1") >= 8; }, 30s));
  std::vector<double> intervals;
  std::optional<Clock::time_point> previous;
  for (const auto& m : notify.messages()) {
    if (m.text != "WATCHDOG=1") continue;
    if (previous) intervals.push_back(std::chrono::duration<double>(m.at - *previous).count());
    previous = m.at;
  }
  std::sort(intervals.begin(), intervals.end());
  const double half = std::chrono::duration<double>(WATCHDOG_PERIOD).count() / 2;
  EXPECT_GE(intervals.front(), 0.9 * half);
  EXPECT_LE(intervals[intervals.size() / 2], 1.5 * half);

  // Block the loop: fill the pipe, then ask for a reload of a refused file,
  // whose error line goes to standard error.
  // (A description of its own for the filling: O_NONBLOCK on the program's
  // would make its write fail instead of wait.)
  const utils::Fd filler_end(::open(fmt::format("/proc/self/fd/{}", err.write_end.get()).c_str(),
                                    O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler_end.is_open());
  const std::string filler(4096, 'x');
  while (::write(filler_end.get(), filler.data(), filler.size()) > 0) {
  }
  env.write_config(tcp_job_yaml("notify", {"audit"}, receiver.port),
                   metrics + "log:\n  format: xml\n");
  const std::size_t before_reload = notify.messages().size();
  program->signal(SIGHUP);
  const auto reloading = notify.wait_for("RELOADING=1\nMONOTONIC_USEC=", before_reload);
  ASSERT_TRUE(reloading);
  ASSERT_TRUE(env.wait_for_log("Configuration reload failed, the running configuration stays"));
  std::this_thread::sleep_for(5 * WATCHDOG_PERIOD / 2);  // five keep-alives' time
  EXPECT_EQ(notify.count("WATCHDOG=1", *reloading), 0u) << "a keep-alive while the loop hangs";
  EXPECT_FALSE(notify.find("READY=1", *reloading));

  // Unblocked (the reader drains the pipe from now on): the reload ends with
  // READY=1 and the keep-alives come back.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    ::fcntl(err.read_end.get(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    while (draining) {
      if (::read(err.read_end.get(), buffer, sizeof buffer) <= 0) std::this_thread::sleep_for(5ms);
    }
  });
  const auto ready_again = notify.wait_for("READY=1", *reloading);
  EXPECT_TRUE(ready_again);
  if (ready_again) EXPECT_TRUE(notify.wait_for("WATCHDOG=1", *ready_again, 5 * WATCHDOG_PERIOD));

  const std::size_t before_stop = notify.messages().size();
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for(30s), 0);
  EXPECT_TRUE(notify.find("STOPPING=1", before_stop));
  draining = false;
  drain.join();
}

}  // namespace
}  // namespace qls::e2e
