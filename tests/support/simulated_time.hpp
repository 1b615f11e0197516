// Time sources for tests: SimulatedTime, whose clocks stand still and whose
// sleeps end only when the test moves the time on (run_simulated does that
// whenever the loop has nothing else to do), and ScriptedSleeps, the real
// clocks with sleeps that run a test's coroutine instead of waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "utils/naive_datetime.hpp"
#include "utils/time_source.hpp"
#include "utils/wake_flag.hpp"

namespace qls::test_support {

class SimulatedTime final : public utils::TimeSource {
 public:
  using SteadyDuration = std::chrono::steady_clock::duration;

  // The wall clock starts at `start`; both clocks move only by advance().
  explicit SimulatedTime(std::chrono::system_clock::time_point start);
  // The wall clock starts where the local time is `local` (as from_datetime
  // holds it).
  static std::chrono::system_clock::time_point at_local(const utils::NaiveDateTime& local);

  std::chrono::system_clock::time_point system_now() const override { return system_; }
  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  // Ends once the time has moved `duration` on (at once for none); a
  // cancellation ends it early as a timer's would. Used on one loop's thread.
  boost::asio::awaitable<void> sleep(SteadyDuration duration) override;

  // Moves both clocks on and wakes every sleep due by then, earliest first.
  void advance(SteadyDuration duration);
  // Moves the clocks to the earliest sleep's end and wakes it (and any due
  // with it); false when nothing sleeps.
  bool advance_to_next_sleep();
  // Sleeps waiting now.
  std::size_t sleeping() const noexcept { return sleepers_.size(); }
  // Every sleep asked for so far, in order.
  const std::vector<SteadyDuration>& sleeps() const noexcept { return sleeps_; }

 private:
  struct Sleeper {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t id;
    utils::WakeFlag* flag;
  };
  void wake_due();

  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<Sleeper> sleepers_;
  std::vector<SteadyDuration> sleeps_;
  std::uint64_t next_id_ = 0;
};

// Runs `io` until `condition()` holds. Whatever is ready runs first, real I/O
// gets a few milliseconds, and only when nothing else happens does `time`
// jump to the end of its next sleep. False when nothing is left to run or to
// wake, or after `limit` of real time.
template <typename Condition>
bool run_simulated(boost::asio::io_context& io, SimulatedTime& time, Condition condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.poll() > 0) continue;
    io.restart();
    if (io.run_one_for(std::chrono::milliseconds(2)) > 0) continue;
    io.restart();
    if (!time.advance_to_next_sleep() && io.stopped()) return condition();
  }
  return true;
}

// The real clocks, and a sleep that runs `sleep` (a test's script of each
// pause) instead of waiting.
class ScriptedSleeps final : public utils::TimeSource {
 public:
  using Script =
      std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration duration)>;

  explicit ScriptedSleeps(Script script) : script_(std::move(script)) {}

  std::chrono::system_clock::time_point system_now() const override {
    return utils::real_time().system_now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return utils::real_time().steady_now();
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    return script_(duration);
  }

 private:
  Script script_;
};

}  // namespace qls::test_support
