/*
 * Suspends a coroutine on a timer until the flag is raised. set() cancels that timer, so an
 * aborted wait is the normal wake-up, and `raised_` tells it from a cancelled coroutine.
 */
#include "utils/wake_flag.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/cancellation.hpp"

namespace qls::utils {

boost::asio::awaitable<void> WakeFlag::wait() {
  while (!raised_) {
    // as_tuple hands the abort back as a value; without it every set() would throw here.
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (raised_) break;
    // (Plain statements: GCC 12 miscompiles a co_await inside an `&&` here.)
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    if (is_cancelled(state)) throw_cancelled();
  }
}

}  // namespace qls::utils
