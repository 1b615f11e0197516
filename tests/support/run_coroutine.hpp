// Runs one coroutine on a test's io_context until it ends (other work on the
// loop, such as servers, may stay) and hands back its result or exception;
// the message of such an exception as the program logs it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "exceptions/exceptions.hpp"

namespace qls::test_support {

template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  // Asio wants a default-constructible result; an optional always is.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  boost::asio::co_spawn(io, wrapped(std::move(task)),
                        [&](std::exception_ptr e, std::optional<T> value) {
                          error = e;
                          if (!e) result = std::move(value);
                          done = true;
                        });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Runs `task` on `io` until it ends (or the loop has nothing left to run);
// returns the exception it ended with, or null.
inline std::exception_ptr run_to_end(boost::asio::io_context& io,
                                     boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  io.restart();  // a context that ran out of work stays stopped until restarted
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done && io.run_one() > 0) {
  }
  return error;
}

inline void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  if (const std::exception_ptr error = run_to_end(io, std::move(task)))
    std::rethrow_exception(error);
}

// The message a run ended with, as the program would log it ("no error" when
// it ended well).
inline std::string message_of(const std::exception_ptr& error) {
  return error ? exceptions::error_message(error) : "no error";
}

}  // namespace qls::test_support
