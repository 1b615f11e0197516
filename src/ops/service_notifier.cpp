/*
 * Reports the service's state to systemd and feeds its watchdog from a timer on the event loop.
 * The constructor settles from the environment whether either applies; without a notify socket the
 * reports do nothing. start_watchdog sends the first ping, then each expiry sends another and
 * schedules the next until stop_watchdog.
 */
#include "ops/service_notifier.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <ctime>

namespace qls::ops {

namespace {

void notify(const char* state) { (void)::sd_notify(0, state); }

}  // namespace

ServiceNotifier::ServiceNotifier(boost::asio::any_io_executor loop) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket && *socket;
  if (!enabled_) return;
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    period_ = std::chrono::microseconds(usec);
    timer_ = std::make_unique<boost::asio::steady_timer>(std::move(loop));
  }
}

ServiceNotifier::~ServiceNotifier() { stop_watchdog(); }

void ServiceNotifier::ready() const {
  if (enabled_) notify("READY=1");
}

void ServiceNotifier::reloading() const {
  if (!enabled_) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 5 s and 2500 ns give 5000002.
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  notify(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec).c_str());
}

void ServiceNotifier::stopping() const {
  if (enabled_) notify("STOPPING=1");
}

void ServiceNotifier::start_watchdog() {
  if (!timer_) return;
  notify("WATCHDOG=1");
  schedule();
}

void ServiceNotifier::schedule() {
  // Half the period leaves a margin for a busy loop.
  timer_->expires_after(*period_ / 2);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    // A handler already queued when the timer is cancelled arrives without an error; `stopped_`
    // ends the chain then.
    if (ec || stopped_) return;
    notify("WATCHDOG=1");
    schedule();
  });
}

void ServiceNotifier::stop_watchdog() noexcept {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

}  // namespace qls::ops
