#include "sync/page_body_budget.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "utils/wake_flag.hpp"

namespace qls::sync {

namespace asio = boost::asio;

// A producer waiting for room; lives in its coroutine's frame. Granting
// counts its bytes as held, then raises its flag.
struct PageBodyBudget::Waiter {
  Waiter(const asio::any_io_executor& executor, std::size_t size)
      : granted(executor), bytes(size) {}
  utils::WakeFlag granted;
  std::size_t bytes;
};

void PageBodyBudget::Lease::reset() noexcept {
  if (budget_) std::exchange(budget_, nullptr)->release(bytes_);
}

void PageBodyBudget::Lease::resize(std::size_t bytes) noexcept {
  if (!budget_) return;
  if (bytes >= bytes_) {
    budget_->held_ += bytes - bytes_;
    bytes_ = bytes;
    return;
  }
  const std::size_t returned = bytes_ - bytes;
  bytes_ = bytes;
  budget_->release(returned);
}

void PageBodyBudget::release(std::size_t bytes) noexcept {
  held_ -= std::min(bytes, held_);
  grant_waiters();
}

void PageBodyBudget::grant_waiters() noexcept {
  while (!waiters_.empty() && fits(waiters_.front()->bytes)) {
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    held_ += waiter->bytes;
    waiter->granted.set();
  }
}

asio::awaitable<PageBodyBudget::Lease> PageBodyBudget::acquire(std::size_t bytes) {
  if (waiters_.empty() && fits(bytes)) {
    held_ += bytes;
    co_return Lease(this, bytes);
  }
  Waiter waiter(co_await asio::this_coro::executor, bytes);
  waiters_.push_back(&waiter);
  // Leaves the queue on every way out that was not a grant (a cancellation,
  // or the frame destroyed with the loop), and lets the next ones in.
  struct Unqueue {
    PageBodyBudget& budget;
    Waiter& waiter;
    ~Unqueue() {
      if (waiter.granted.is_set()) return;
      auto& waiters = budget.waiters_;
      waiters.erase(std::remove(waiters.begin(), waiters.end(), &waiter), waiters.end());
      budget.grant_waiters();
    }
  } unqueue{*this, waiter};
  co_await waiter.granted.wait();
  co_return Lease(this, bytes);
}

}  // namespace qls::sync
