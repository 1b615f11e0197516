// Running a piece of blocking or CPU work on a worker pool while the event
// loop goes on with other tasks, and bringing its outcome back to the loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "utils/cancellation.hpp"

namespace qls::utils {

// Work handed to a pool (or a task of the loop's own that its waiter does not
// cancel), its outcome brought back to the loop. Shared by the waiting side
// and the pool, so that a wait given up leaves nothing dangling;
// only the loop's thread touches its fields (the pool posts the outcome there
// and wakes the waiter by cancelling a timer), and the last reference is
// always dropped there.
template <class Result>
class PoolWork {
 public:
  // Calls work() on `pool`; its outcome comes back on `loop`, the executor
  // every other member is used on.
  template <class Work>
  static std::shared_ptr<PoolWork> start(const boost::asio::any_io_executor& pool,
                                         const boost::asio::any_io_executor& loop, Work work) {
    auto state = std::make_shared<PoolWork>(loop);
    boost::asio::post(pool, [state, work = std::move(work)]() mutable {
      std::optional<Stored> result;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
          result.emplace();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The handler takes this thread's reference, so that the timer, an
      // object of the loop, loses its last reference on the loop's thread.
      const boost::asio::any_io_executor loop_executor = state->wake_.get_executor();
      boost::asio::post(loop_executor,
                        [state = std::move(state), result = std::move(result), error]() mutable {
                          state->done_ = true;
                          state->result_ = std::move(result);
                          state->error_ = error;
                          state->wake_.cancel();
                        });
    });
    return state;
  }

  // Runs `task` as a task of its own on `loop`: cancelling a wait() does not
  // reach it. (Work without a result only.)
  static std::shared_ptr<PoolWork> spawn(const boost::asio::any_io_executor& loop,
                                         boost::asio::awaitable<void> task) {
    static_assert(std::is_void_v<Result>, "a spawned task has no result");
    auto state = std::make_shared<PoolWork>(loop);
    boost::asio::co_spawn(loop, std::move(task), [state](std::exception_ptr error) {
      state->done_ = true;
      state->result_.emplace();
      state->error_ = error;
      state->wake_.cancel();
    });
    return state;
  }

  explicit PoolWork(const boost::asio::any_io_executor& loop)
      : wake_(loop, boost::asio::steady_timer::time_point::max()) {}

  bool done() const noexcept { return done_; }

  // Returns true once the work has ended; false when the waiting coroutine
  // was cancelled first (the work goes on: wait again to see it end).
  boost::asio::awaitable<bool> wait() {
    while (!done_) {
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (done_) break;
      // (GCC 12 miscompiles this loop with the co_await inside an `&&`: the
      // frame traps on its next resumption. Plain statements here.)
      const boost::asio::cancellation_state state =
          co_await boost::asio::this_coro::cancellation_state;
      if (is_cancelled(state)) co_return false;
    }
    co_return true;
  }

  // The work's result, or its exception thrown; once done() only.
  Result take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  boost::asio::steady_timer wake_;
  bool done_ = false;
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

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
  const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
  const auto pending = PoolWork<Result>::start(pool, loop, std::ref(work));
  // A cancelled coroutine throws at its next wait by default; this one must
  // go on waiting.
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  bool cancel_passed_on = false;
  for (;;) {
    const bool ended = co_await pending->wait();
    if (ended) break;
    if (cancel_passed_on) continue;
    cancel_passed_on = true;
    on_cancel();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  co_return pending->take();
}

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on(boost::asio::any_io_executor pool,
                                                           Work work) {
  co_return co_await run_on(pool, std::move(work), [] {});
}

}  // namespace qls::utils
