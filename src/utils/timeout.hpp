// Bounding one awaitable operation in time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <variant>

#include "utils/cancellation.hpp"

namespace qls::utils {

// Runs `op` on the current executor and returns its result; abandons
// (cancels) it when `timeout` expires first, which throws
// boost::system::system_error with boost::asio::error::timed_out. A failure of
// `op` passes out as soon as it happens; so does a cancellation of the caller.
template <typename T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op,
                                       std::chrono::steady_clock::duration timeout) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, error, result, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw_cancelled();
  if (order[0] == 1) throw boost::system::system_error(asio::error::timed_out);
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

namespace detail {
inline boost::asio::awaitable<std::monostate> as_value(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}
}  // namespace detail

// The same for an operation without a result.
inline boost::asio::awaitable<void> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration timeout) {
  co_await with_timeout(detail::as_value(std::move(op)), timeout);
}

}  // namespace qls::utils
