/*
 * Keeps two clocks that move by hand and ends coroutine sleeps when the steady one reaches their
 * deadlines. A sleep lists a pointer to a flag in its own coroutine frame and waits on it;
 * advance() moves both clocks first and then sets the flags that are due. Nothing locks, so sleeps
 * and advances belong on one thread.
 */
#include "support/simulated_time.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace qls::test_support {

SimulatedTime::SimulatedTime(std::chrono::system_clock::time_point start)
    : system_(start), steady_(std::chrono::hours(1000)) {}

std::chrono::system_clock::time_point SimulatedTime::at_local(const utils::NaiveDateTime& local) {
  return local.local_instant();
}

boost::asio::awaitable<void> SimulatedTime::sleep(SteadyDuration duration) {
  sleeps_.push_back(duration);
  utils::WakeFlag flag(co_await boost::asio::this_coro::executor);
  if (duration <= SteadyDuration::zero()) flag.set();
  const std::uint64_t id = next_id_++;
  sleepers_.push_back({steady_ + duration, id, &flag});
  // Gone from the list on every way out, a cancellation included.
  struct Leave {
    std::vector<Sleeper>& sleepers;
    std::uint64_t id;
    ~Leave() {
      // Matched by id, since two sleeps can share a deadline.
      std::erase_if(sleepers, [this](const Sleeper& s) { return s.id == id; });
    }
  } leave{sleepers_, id};
  co_await flag.wait();
}

void SimulatedTime::wake_due() {
  // Setting a flag leaves its entry in sleepers_; the entry goes when the woken coroutine's frame
  // is left.
  std::vector<Sleeper> due;
  for (const Sleeper& s : sleepers_)
    if (s.deadline <= steady_) due.push_back(s);
  std::sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
  });
  for (const Sleeper& s : due) s.flag->set();
}

void SimulatedTime::advance(SteadyDuration duration) {
  steady_ += duration;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  wake_due();
}

bool SimulatedTime::advance_to_next_sleep() {
  if (sleepers_.empty()) return false;
  const auto earliest =
      std::min_element(sleepers_.begin(), sleepers_.end(),
                       [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
  // A woken sleep that has not resumed yet is still listed with a deadline already reached; the
  // clamp keeps the clocks from running backwards.
  advance(std::max(SteadyDuration::zero(), earliest->deadline - steady_));
  return true;
}

}  // namespace qls::test_support
