// A flag that a coroutine can wait for, raised from the same event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qls::utils {

// Raised by set() (which wakes a waiting wait()), lowered by clear(). Used on
// its executor's thread only.
class WakeFlag {
 public:
  explicit WakeFlag(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Idempotent.
  void set() {
    raised_ = true;
    timer_.cancel();
  }
  void clear() noexcept { raised_ = false; }
  bool is_set() const noexcept { return raised_; }
  // Returns once the flag is raised (at once when it is). A cancellation of
  // the waiting coroutine throws boost::system::system_error with
  // boost::asio::error::operation_aborted.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  bool raised_ = false;
};

}  // namespace qls::utils
