// What the service manager hears of the program (systemd's notification
// protocol, through sd_notify): ready, reloading, stopping, and the
// watchdog's keep-alive sent from the event loop, so that a loop that hangs
// stops the keep-alive and gets the service restarted. Without NOTIFY_SOCKET
// in the environment nothing is sent and no timer runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace qls::ops {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog period (WATCHDOG_USEC, for this
  // process when WATCHDOG_PID is set); the keep-alive runs on `loop`, whose
  // run must end before this object does.
  explicit ServiceNotifier(boost::asio::any_io_executor loop);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // "READY=1": the configuration is loaded, the jobs have started (and the
  // metrics server listens, when there is one); again after a reload.
  void ready() const;
  // "RELOADING=1" with the monotonic time, when a reload begins.
  void reloading() const;
  // "STOPPING=1", when a stop was asked for.
  void stopping() const;

  // Sends "WATCHDOG=1" now and then every half period, from the loop, until
  // stop_watchdog(); nothing when the service manager set no watchdog.
  void start_watchdog();
  // Idempotent; the loop can end once it has been called.
  void stop_watchdog() noexcept;

  // The period the service manager expects keep-alives within, when it set one.
  std::optional<std::chrono::microseconds> watchdog_period() const noexcept { return period_; }

 private:
  void schedule();

  bool enabled_ = false;
  bool stopped_ = false;
  std::optional<std::chrono::microseconds> period_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace qls::ops
