/*
 * Checks how a byte budget hands out leases to tasks that compete for it. Each Taker starts a
 * coroutine that waits for its lease, adds its name to a list shared by the test and keeps the
 * lease until released. The tests call poll to let every ready task run, then read the order of
 * names, the bytes held and the number of waiters.
 */
#include "sync/page_body_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sync_test_support.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;

// Asks the budget for `bytes` on its own task; keeps the lease once granted.
class Taker {
 public:
  Taker(asio::io_context& io, PageBodyBudget& budget, std::size_t bytes, std::string name,
        std::vector<std::string>& granted)
      : runner_(io) {
    // The task keeps references to the budget, the list and `lease_`, so all three must outlive
    // it.
    runner_.start(take(budget, bytes, std::move(name), granted, lease_));
  }
  void release() { lease_.reset(); }
  TaskRunner& runner() { return runner_; }

 private:
  static asio::awaitable<void> take(PageBodyBudget& from, std::size_t size, std::string label,
                                    std::vector<std::string>& log,
                                    std::optional<PageBodyBudget::Lease>& into) {
    into.emplace(co_await from.acquire(size));
    log.push_back(label);
  }

  TaskRunner runner_;
  std::optional<PageBodyBudget::Lease> lease_;
};

TEST(PageBodyBudgetTest, WaitersAreServedInOrderAsBytesComeBack) {
  asio::io_context io;
  PageBodyBudget budget(100);
  std::vector<std::string> granted;
  Taker a(io, budget, 60, "a", granted);
  Taker b(io, budget, 50, "b", granted);
  Taker c(io, budget, 10, "c", granted);  // would fit, but waits behind b
  io.poll();
  EXPECT_EQ(granted, std::vector<std::string>{"a"});
  EXPECT_EQ(budget.held_bytes(), 60u);
  EXPECT_EQ(budget.waiting(), 2u);

  // The returned 60 bytes let in both waiters, and 50 + 10 makes 60 again.
  a.release();
  io.poll();
  EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(budget.held_bytes(), 60u);
  b.release();
  c.release();
  EXPECT_EQ(budget.held_bytes(), 0u);
}

// 250 bytes can never fit into 100, so such a page is let in alone. "after" queues behind it and
// then waits for its release.
TEST(PageBodyBudgetTest, APageLargerThanTheBudgetIsTakenOnceNothingElseIsHeld) {
  asio::io_context io;
  PageBodyBudget budget(100);
  std::vector<std::string> granted;
  Taker small(io, budget, 10, "small", granted);
  Taker huge(io, budget, 250, "huge", granted);
  Taker after(io, budget, 10, "after", granted);
  io.poll();
  EXPECT_EQ(granted, std::vector<std::string>{"small"});

  small.release();
  io.poll();
  EXPECT_EQ(granted, (std::vector<std::string>{"small", "huge"}));
  EXPECT_EQ(budget.held_bytes(), 250u);
  huge.release();
  io.poll();
  EXPECT_EQ(granted, (std::vector<std::string>{"small", "huge", "after"}));
}

TEST(PageBodyBudgetTest, ACancelledWaiterHoldsNothingAndLetsTheNextOneIn) {
  asio::io_context io;
  PageBodyBudget budget(100);
  std::vector<std::string> granted;
  Taker a(io, budget, 70, "a", granted);
  Taker big(io, budget, 80, "big", granted);
  Taker small(io, budget, 20, "small", granted);
  io.poll();
  EXPECT_EQ(budget.waiting(), 2u);

  // "small" would have fitted from the start (70 + 20 = 90) and was held back only by "big" ahead
  // of it.
  big.runner().cancel();
  io.poll();
  EXPECT_TRUE(big.runner().done());
  EXPECT_TRUE(is_operation_aborted(big.runner().error()));
  EXPECT_EQ(granted, (std::vector<std::string>{"a", "small"}));
  EXPECT_EQ(budget.held_bytes(), 90u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace qls::sync
