// The memory that the jobs' pages may take together, from the fetch of a page
// until its batch is delivered: one budget for the whole process, on top of
// each job's bound on queued batches, so that many jobs do not each fill a
// queue of whole pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace qls::sync {

inline constexpr std::size_t MIB = std::size_t{1} << 20;

class PageBodyBudget {
 public:
  // Bytes held for one page until the lease ends (moved along with its batch).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        reset();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
      }
      return *this;
    }
    ~Lease() { reset(); }
    // Gives the bytes back, waking producers that wait for them.
    void reset() noexcept;
    // Holds `bytes` from now on, without waiting: a larger hold counts at
    // once, even beyond the limit (later acquisitions wait until enough is
    // given back), a smaller one gives the difference back. No-op on an
    // empty lease.
    void resize(std::size_t bytes) noexcept;

   private:
    friend class PageBodyBudget;
    Lease(PageBodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    PageBodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit PageBodyBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}
  PageBodyBudget(const PageBodyBudget&) = delete;
  PageBodyBudget& operator=(const PageBodyBudget&) = delete;

  // Holds `bytes`, waiting first while they would take the budget beyond its
  // limit. Waiters are served in the order they came; a page larger than the
  // whole budget is granted once nothing else is held, so no one waits for
  // ever. A cancelled wait throws the cancellation and holds nothing. Every
  // call and lease of one budget runs on the same thread (the loop's), and
  // the budget outlives its leases.
  boost::asio::awaitable<Lease> acquire(std::size_t bytes);

  std::size_t limit_bytes() const noexcept { return limit_; }
  std::size_t held_bytes() const noexcept { return held_; }
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  struct Waiter;
  bool fits(std::size_t bytes) const noexcept { return held_ == 0 || held_ + bytes <= limit_; }
  void release(std::size_t bytes) noexcept;
  void grant_waiters() noexcept;

  const std::size_t limit_;
  std::size_t held_ = 0;
  std::deque<Waiter*> waiters_;
};

}  // namespace qls::sync
