// A flag a coroutine waits for: raised before or during the wait, kept until
// cleared, and a cancelled wait ends with the cancellation.
#include "utils/wake_flag.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "utils/cancellation.hpp"

namespace qls::utils {
namespace {

namespace asio = boost::asio;

TEST(WakeFlagTest, WaitEndsOnceRaisedAndTheFlagStaysUntilCleared) {
  asio::io_context loop;
  WakeFlag flag(loop.get_executor());
  int woken = 0;
  std::exception_ptr ending;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await flag.wait();  // raised later, by another handler
    ++woken;
    co_await flag.wait();  // still raised: returns at once
    ++woken;
    flag.clear();
  };
  asio::co_spawn(loop, waiter(), [&](std::exception_ptr e) { ending = e; });
  loop.poll();
  EXPECT_EQ(woken, 0);
  asio::post(loop, [&] { flag.set(); });
  loop.run();
  EXPECT_FALSE(ending);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(flag.is_set());
}

TEST(WakeFlagTest, CancelledWaitThrowsTheCancellation) {
  asio::io_context loop;
  WakeFlag flag(loop.get_executor());
  asio::cancellation_signal signal;
  std::exception_ptr ending;
  asio::co_spawn(
      loop, flag.wait(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ending = e; }));
  loop.poll();
  signal.emit(asio::cancellation_type::terminal);
  loop.run();
  EXPECT_TRUE(is_cancellation(ending));
  EXPECT_FALSE(flag.is_set());
}

}  // namespace
}  // namespace qls::utils
