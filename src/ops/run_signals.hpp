// The signals of a run, caught on the event loop while the main task runs:
// SIGTERM asks for a logged, graceful stop, SIGINT (the interactive
// interrupt) for one without the shutdown line, SIGHUP for a reload in
// continuous mode (caught and ignored in one-shot mode). Logs the shutdown
// request to the program's root logger.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <optional>

#include "ops/service_notifier.hpp"

namespace qls::ops {

class RunSignals {
 public:
  // Catches nothing yet. The object outlives the event loop, so that a
  // signal callback already queued when the main task ends stays harmless.
  RunSignals() = default;
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;

  // What a stop request cancels (terminal cancellation): the main task's slot.
  boost::asio::cancellation_signal& main_task_cancellation() noexcept { return main_task_; }

  // What SIGHUP runs (a configuration reload); empty: nothing.
  void set_reload(std::function<void()> reload) { reload_ = std::move(reload); }
  // Told of a SIGTERM stop ("stopping"); null: nobody.
  void set_notifier(const ServiceNotifier* notifier) noexcept { notifier_ = notifier; }

  // Catches SIGTERM, SIGINT and SIGHUP on `executor` until uninstall(). When
  // the platform refuses the SIGTERM handler, nothing is caught and every
  // signal keeps its effect.
  void install(const boost::asio::any_io_executor& executor);
  // Stops waiting and gives SIGTERM and SIGINT their default effect again
  // (SIGHUP: ignored, utils::ignore_hangup_signal); idempotent.
  void uninstall() noexcept;
  // Drops the signal set and the callbacks, once the loop has ended.
  void reset() noexcept;

  // Whether a SIGTERM asked for the stop / an interrupt ended the run.
  bool stop_requested() const noexcept { return sigterm_requested_; }
  bool interrupted() const noexcept { return interrupted_; }

 private:
  void wait();
  void request_shutdown();
  void request_interrupt();

  boost::asio::cancellation_signal main_task_;
  std::optional<boost::asio::signal_set> signals_;
  bool task_running_ = false;
  bool sigterm_requested_ = false;
  bool interrupted_ = false;
  std::function<void()> reload_;
  const ServiceNotifier* notifier_ = nullptr;
};

}  // namespace qls::ops
