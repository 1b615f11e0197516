// Keeping the exception that ended a coroutine, so that its caller can await
// a clean-up before passing the exception on:
//
//   const std::exception_ptr error = co_await utils::capture(body());
//   co_await asio::this_coro::reset_cancellation_state();  // when cancelled
//   co_await clean_up();
//   if (error) std::rethrow_exception(error);
//
// (`co_await` may not stand in a catch block, which is why the exception is
// carried out of it.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace qls::utils {

// What a value-returning body ended with: its value, or its exception.
template <class T>
struct Captured {
  std::optional<T> value;
  std::exception_ptr error;
};

// Awaits `body` and returns the exception it threw, or null when it returned.
// The body's cancellation comes back like any other exception. Like every
// co_await of a coroutine, the call itself throws the cancellation, without
// starting `body`, when the caller was already cancelled.
inline boost::asio::awaitable<std::exception_ptr> capture(boost::asio::awaitable<void> body) {
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

// The same for a body with a result: its value, or its exception.
template <class T>
boost::asio::awaitable<Captured<T>> capture(boost::asio::awaitable<T> body) {
  Captured<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(body));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

}  // namespace qls::utils
