// How coroutines recognise and report a stop request.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qls::utils {

// Reports a stop request the way every awaitable operation does.
[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// True once the coroutine whose state this is has been asked to stop (read it
// with `co_await boost::asio::this_coro::cancellation_state`).
inline bool is_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace qls::utils
