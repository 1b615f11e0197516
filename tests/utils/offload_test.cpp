// Work run on a pool: its result and its exception come back to the waiting
// coroutine, and a cancellation never lets the coroutine leave before the
// work, which may use the coroutine's objects, has ended.
#include "utils/offload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace qls::utils {
namespace {

namespace asio = boost::asio;

TEST(OffloadTest, ResultAndErrorComeBackOnTheLoopThread) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  const auto loop_thread = std::this_thread::get_id();
  std::string result;
  std::string error;
  std::thread::id worker;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        result = co_await run_on(pool.get_executor(), [&] {
          worker = std::this_thread::get_id();
          return std::string(1000, 'x');
        });
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        try {
          co_await run_on(pool.get_executor(), []() -> int { throw std::runtime_error("broken"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      },
      asio::detached);
  loop.run();
  pool.join();
  EXPECT_EQ(result, std::string(1000, 'x'));
  EXPECT_EQ(error, "broken");
  EXPECT_NE(worker, loop_thread);
}

TEST(OffloadTest, CancellationWaitsForTheWorkThenEndsTheCoroutine) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  asio::cancellation_signal signal;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> work_ended = false;
  bool resumed_after_work = false;
  std::exception_ptr ending;

  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const int value = co_await run_on(pool.get_executor(), [&] {
          released.wait();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          work_ended = true;
          return 7;
        });
        resumed_after_work = work_ended && value == 7;
        // The cancellation shows at the next wait.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      },
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr e) { ending = std::move(e); }));
  // Cancel while the work is still blocked, then let it go on.
  asio::post(loop, [&] {
    signal.emit(asio::cancellation_type::terminal);
    release.set_value();
  });
  loop.run();
  pool.join();
  EXPECT_TRUE(resumed_after_work);
  ASSERT_TRUE(ending);
  try {
    std::rethrow_exception(ending);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// Long work told of the cancellation (once, on the loop) so that it can end
// early; the coroutine still resumes only after it has ended.
TEST(OffloadTest, CancellationIsPassedOnToTheWorkOnce) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  asio::cancellation_signal signal;
  std::promise<void> started;
  std::atomic<bool> stop = false;
  int on_cancel_calls = 0;
  std::thread::id on_cancel_thread;
  bool work_saw_stop = false;
  std::exception_ptr ending;

  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        work_saw_stop = co_await run_on(
            pool.get_executor(),
            [&] {
              started.set_value();
              while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return true;
            },
            [&] {
              ++on_cancel_calls;
              on_cancel_thread = std::this_thread::get_id();
              stop = true;
            });
      },
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr e) { ending = std::move(e); }));
  // Runs after the coroutine has handed the work over and waits.
  asio::post(loop, [&] {
    started.get_future().wait();
    signal.emit(asio::cancellation_type::terminal);
  });
  loop.run();
  pool.join();
  EXPECT_TRUE(work_saw_stop);
  EXPECT_EQ(on_cancel_calls, 1);
  EXPECT_EQ(on_cancel_thread, std::this_thread::get_id());
  EXPECT_FALSE(ending);  // the work ended normally; no wait came after it
}

}  // namespace
}  // namespace qls::utils
