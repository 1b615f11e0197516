// Waiting a while on the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace qls::utils {

// Waits `duration` on a timer of the calling coroutine's executor. A
// cancellation ends the wait early: boost::system::system_error with
// boost::asio::error::operation_aborted.
boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

}  // namespace qls::utils
