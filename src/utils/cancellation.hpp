// How coroutines recognise and report a stop request.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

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

// Whether `error` (null: no) is a boost::system::system_error with `code`.
inline bool is_error_code(const std::exception_ptr& error, const boost::system::error_code& code) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == code;
  } catch (...) {
    return false;
  }
}

// Whether `error` is a stop request, as throw_cancelled() reports it.
inline bool is_cancellation(const std::exception_ptr& error) {
  return is_error_code(error, boost::asio::error::operation_aborted);
}

}  // namespace qls::utils
