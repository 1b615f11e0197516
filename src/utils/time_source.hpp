// Where the program reads the time and how it waits: one source that every
// part which reads a clock or sleeps takes, so that a test can put simulated
// time in its place (the real one: real_time()).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "utils/naive_datetime.hpp"

namespace qls::utils {

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // The wall clock: dates, time stamps and ages.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // The monotonic clock: durations and deadlines.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Waits `duration` on the calling coroutine's executor. A cancellation
  // ends the wait early: boost::system::system_error with
  // boost::asio::error::operation_aborted.
  virtual boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) = 0;
};

// The system's clocks and a timer of the loop (utils::pause); one object for
// the process, safe to use from every thread.
TimeSource& real_time();

// The local date and time of `time`'s wall clock (whole seconds), as a job's
// from_datetime holds it.
NaiveDateTime local_now(const TimeSource& time);

}  // namespace qls::utils
