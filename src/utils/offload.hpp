// Running a piece of CPU work on a worker pool while the event loop goes on
// with other tasks, and resuming the waiting coroutine on its own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qls::utils {

// Calls work() on `pool` and returns its result (or rethrows its exception)
// on the calling coroutine's executor. The wait cannot be cut short: `work`
// may use the caller's objects, so the caller resumes only once it has ended,
// and a cancellation takes effect at the caller's next wait. A cancellation
// that arrives while `work` runs calls on_cancel() once, on the caller's
// executor, so that long work can be asked to end early.
template <class Work, class OnCancel>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on(boost::asio::any_io_executor pool,
                                                           Work work, OnCancel on_cancel) {
  using Result = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<Result>, "work must return a value");
  struct Outcome {
    explicit Outcome(const boost::asio::any_io_executor& loop)
        : wake(loop, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    bool done = false;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>(co_await boost::asio::this_coro::executor);
  boost::asio::post(pool, [outcome, &work]() mutable {
    std::optional<Result> result;
    std::exception_ptr error;
    try {
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    // The handler takes this thread's reference, so that the timer, an object
    // of the loop, always loses its last reference on the loop thread.
    const auto loop = outcome->wake.get_executor();
    boost::asio::post(loop,
                      [outcome = std::move(outcome), result = std::move(result), error]() mutable {
                        outcome->done = true;
                        outcome->result = std::move(result);
                        outcome->error = error;
                        outcome->wake.cancel();
                      });
  });
  // A cancelled coroutine throws at its next wait by default; this one must
  // go on waiting.
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  bool cancel_passed_on = false;
  while (!outcome->done) {
    co_await outcome->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (outcome->done || cancel_passed_on) continue;
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      cancel_passed_on = true;
      on_cancel();
    }
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->result);
}

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on(boost::asio::any_io_executor pool,
                                                           Work work) {
  co_return co_await run_on(pool, std::move(work), [] {});
}

}  // namespace qls::utils
