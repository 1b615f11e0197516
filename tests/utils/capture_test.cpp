// A coroutine's exception carried out to its caller, which awaits a clean-up
// before passing it on, a cancellation included.
#include "utils/capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "utils/cancellation.hpp"

namespace qls::utils {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> succeed() { co_return; }
asio::awaitable<void> fail() {
  throw std::runtime_error("broken");
  // Never reached, but the co_return makes this function a coroutine. Without it the throw would
  // happen at the call itself, before capture has an awaitable to run.
  co_return;
}
asio::awaitable<std::string> value() { co_return std::string(100, 'v'); }
asio::awaitable<std::string> fail_with_value() {
  throw std::runtime_error("broken value");
  co_return std::string();
}

// The message can only be read by rethrowing. The pointer must not be null, and an exception not
// derived from std::exception passes on to the caller.
std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(CaptureTest, ReturnsTheBodysValueOrItsException) {
  asio::io_context loop;
  bool ran = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // For a body without a value the result is a bare exception_ptr; null, which tests false,
        // means success.
        EXPECT_FALSE(co_await capture(succeed()));
        const std::exception_ptr error = co_await capture(fail());
        EXPECT_EQ(what_of(error), "broken");
        const Captured<std::string> good = co_await capture(value());
        EXPECT_FALSE(good.error);
        EXPECT_EQ(good.value, std::string(100, 'v'));
        const Captured<std::string> bad = co_await capture(fail_with_value());
        // After a failure the value is empty and only error is set, so callers look at error
        // before they use value.
        EXPECT_FALSE(bad.value);
        EXPECT_EQ(what_of(bad.error), "broken value");
        // The detached token drops an exception that leaves the coroutine, so this flag, set last,
        // is what shows that the body ran to its end.
        ran = true;
      },
      asio::detached);
  loop.run();
  EXPECT_TRUE(ran);
}

// The body's cancellation comes back as its exception; the caller resets its
// state, awaits its clean-up and passes the cancellation on. A caller that is
// already cancelled throws at the call without starting the body.
TEST(CaptureTest, CancelledBodyLetsTheCallerAwaitItsCleanUp) {
  asio::io_context loop;
  asio::cancellation_signal signal;
  bool cleaned_up = false;
  bool second_body_started = false;
  std::exception_ptr ending;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // The hour never passes here: the wait can end in time only through the emitted signal.
        auto wait_long = []() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
        };
        const std::exception_ptr error = co_await capture(wait_long());
        EXPECT_TRUE(is_cancellation(error));
        auto second = [&]() -> asio::awaitable<void> {
          second_body_started = true;
          co_return;
        };
        // The first capture returned normally, yet the coroutine's cancellation state is still
        // set, so the next co_await throws.
        bool threw_at_call = false;
        try {
          (void)co_await capture(second());
        } catch (const boost::system::system_error&) {
          threw_at_call = true;
        }
        EXPECT_TRUE(threw_at_call);
        // This must come before the timer: in a coroutine still marked as cancelled, awaiting the
        // clean-up would throw as the second capture did.
        co_await asio::this_coro::reset_cancellation_state();
        asio::steady_timer cleanup(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(1));
        co_await cleanup.async_wait(asio::use_awaitable);
        cleaned_up = true;
        // Rethrowing ends the coroutine with the original cancellation, which the completion
        // handler stores in ending.
        std::rethrow_exception(error);
      },
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr e) { ending = std::move(e); }));
  // Posted after co_spawn so that the loop starts the coroutine first and the signal meets it
  // waiting on the timer.
  asio::post(loop, [&] { signal.emit(asio::cancellation_type::terminal); });
  loop.run();
  EXPECT_TRUE(cleaned_up);
  EXPECT_FALSE(second_body_started);
  EXPECT_TRUE(is_cancellation(ending));
}

}  // namespace
}  // namespace qls::utils
