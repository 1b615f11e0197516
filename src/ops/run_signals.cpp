#include "ops/run_signals.hpp"

#include <csignal>

#include "utils/logger.hpp"
#include "utils/process_hardening.hpp"

namespace qls::ops {

namespace asio = boost::asio;

// Runs on the event loop's thread, never in signal context.
void RunSignals::request_shutdown() {
  if (!sigterm_requested_) {
    sigterm_requested_ = true;
    utils::get_logger().info("Quvela Log Sync shutdown requested: signal=SIGTERM");
    if (notifier_) notifier_->stopping();
  }
  main_task_.emit(asio::cancellation_type::terminal);
}

void RunSignals::request_interrupt() {
  interrupted_ = true;
  main_task_.emit(asio::cancellation_type::terminal);
}

void RunSignals::wait() {
  signals_->async_wait([this](const boost::system::error_code& ec, int signal_number) {
    if (ec || !task_running_) return;
    if (signal_number == SIGTERM) {
      request_shutdown();
    } else if (signal_number == SIGHUP) {
      if (reload_) reload_();
    } else {
      request_interrupt();
    }
    wait();
  });
}

void RunSignals::install(const asio::any_io_executor& executor) {
  signals_.emplace(executor);
  boost::system::error_code ec;
  // SIGTERM: a logged, graceful shutdown; when refused it keeps its default
  // effect, and so do the others.
  signals_->add(SIGTERM, ec);
  if (ec) return;
  boost::system::error_code ignored;
  // SIGINT: the task is cancelled without a shutdown message; SIGHUP: a
  // reload, or nothing (instead of the signal's default end). A refusal
  // leaves the signal its effect.
  signals_->add(SIGINT, ignored);
  signals_->add(SIGHUP, ignored);
  task_running_ = true;
  wait();
}

void RunSignals::uninstall() noexcept {
  task_running_ = false;
  if (!signals_) return;
  boost::system::error_code ignored;
  signals_->cancel(ignored);
  signals_->remove(SIGTERM, ignored);
  signals_->remove(SIGINT, ignored);
  signals_->remove(SIGHUP, ignored);
  utils::ignore_hangup_signal();
}

void RunSignals::reset() noexcept {
  signals_.reset();
  reload_ = nullptr;
  notifier_ = nullptr;
}

}  // namespace qls::ops
