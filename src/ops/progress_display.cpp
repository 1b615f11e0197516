/*
 * Draws the run's progress through a status writer, either as a live status or as plain lines. A
 * timer drives it: at each tick the statistics are sampled into the history and draw() renders a
 * frame from both. In the live style a change of the terminal's size redraws as well. The
 * callbacks hold a bare `this` and test running_ before they touch anything else.
 */
#include "ops/progress_display.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

namespace qls::ops {

namespace {

// What a line may take where nothing tells a width (a pipe, a file).
constexpr std::size_t UNBOUNDED_COLUMNS = 4096;

}  // namespace

// An explicit no wins over everything, and without a request a terminal is needed. A request with
// standard error sent to a file gives PLAIN, as does a terminal whose type is empty or "dumb".
std::optional<ProgressStyle> choose_progress_style(std::optional<bool> requested,
                                                   bool stderr_is_terminal, std::string_view term) {
  if (requested && !*requested) return std::nullopt;
  if (!requested && !stderr_is_terminal) return std::nullopt;
  if (!stderr_is_terminal || term.empty() || term == "dumb") return ProgressStyle::PLAIN;
  return ProgressStyle::LIVE;
}

ProgressDisplay::ProgressDisplay(boost::asio::any_io_executor executor,
                                 const sync::RunStatistics& statistics,
                                 std::shared_ptr<const config::Config> config,
                                 ProgressSettings settings, utils::StatusWriter& writer)
    : statistics_(statistics),
      config_(std::move(config)),
      settings_(std::move(settings)),
      writer_(writer),
      fd_(writer.fd()),
      timer_(executor) {
  // Plain output does not watch for resizing, so start() and stop() test whether this exists.
  if (settings_.style == ProgressStyle::LIVE) resize_signal_.emplace(executor);
}

SteadyTime ProgressDisplay::steady_now() const {
  return (settings_.time ? *settings_.time : utils::real_time()).steady_now();
}

WallTime ProgressDisplay::wall_now() const {
  return (settings_.time ? *settings_.time : utils::real_time()).system_now();
}

void ProgressDisplay::start() {
  if (running_) return;
  running_ = true;
  read_size();
  if (resize_signal_) {
    boost::system::error_code ignored;
    resize_signal_->add(SIGWINCH, ignored);
    wait_for_resize();
  }
  // Sampled before drawing, so that the first frame already has a point of history to work with.
  history_.sample(statistics_, steady_now());
  draw(false);
  wait_for_tick();
}

void ProgressDisplay::stop() noexcept {
  if (!running_) return;
  // Cleared before the cancelling: a handler already queued with success can no longer be
  // cancelled, and this flag is what makes it return without arming itself again.
  running_ = false;
  boost::system::error_code ignored;
  timer_.cancel();
  if (resize_signal_) {
    resize_signal_->cancel(ignored);
    resize_signal_->clear(ignored);
  }
  try {
    // One last sample, so that the final frame holds the counts reached since the last tick.
    history_.sample(statistics_, steady_now());
    draw(true);
  } catch (...) {
  }
  writer_.keep_status();
}

void ProgressDisplay::wait_for_tick() {
  timer_.expires_after(TICK);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !running_) return;
    try {
      history_.forget_removed(statistics_);
      history_.sample(statistics_, steady_now());
      draw(false);
    } catch (...) {
      // A status that cannot be drawn is not worth the run.
    }
    // Armed again outside the try block, so a failed drawing costs one frame and not the display.
    wait_for_tick();
  });
}

void ProgressDisplay::wait_for_resize() {
  resize_signal_->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec || !running_) return;
    read_size();
    writer_.terminal_resized(size_.columns);
    try {
      draw(false);
    } catch (...) {
    }
    wait_for_resize();
  });
}

// A terminal that reports no size (some pseudo-terminals report 0 x 0) is
// taken to be as COLUMNS and LINES say, else 80 x 24; anything else has no
// width.
void ProgressDisplay::read_size() {
  size_ = utils::terminal_size(fd_);
  if (!utils::is_terminal(fd_)) return;
  const auto from_environment = [](const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int number = value ? std::atoi(value) : 0;
    // atoi() gives 0 for text that is no number, so an unset, unreadable or negative COLUMNS ends
    // in the fallback of 80.
    return number > 0 ? number : fallback;
  };
  if (size_.columns <= 0) size_.columns = from_environment("COLUMNS", 80);
  if (size_.rows <= 0) size_.rows = from_environment("LINES", 24);
}

void ProgressDisplay::draw(bool finished) {
  const SteadyTime now = steady_now();
  ProgressFrame frame{.mode = settings_.mode, .finished = finished};
  const bool terminal = size_.columns > 0;
  frame.columns = terminal ? static_cast<std::size_t>(size_.columns) : UNBOUNDED_COLUMNS;
  frame.rows = size_.rows > 0 ? static_cast<std::size_t>(size_.rows) : UNBOUNDED_COLUMNS;
  if (settings_.style == ProgressStyle::LIVE) {
    (void)writer_.show_status(
        render_progress(statistics_, config_->sync_jobs, history_, frame, now, wall_now()));
    return;
  }

  // Plain lines: the running jobs every PLAIN_PERIOD, the summary once as the
  // jobs go to wait for their next cycle, and how every job ended at the end.
  const bool idle = settings_.mode == sync::SyncMode::CONTINUOUS &&
                    between_cycles(statistics_, config_->sync_jobs);
  const bool entered_idle = idle && !was_between_cycles_;
  // Updated before the return below, so that the summary comes once: over the ticks running, idle,
  // idle, the second prints it and the third stays silent.
  was_between_cycles_ = idle;
  const bool due = !last_plain_ || now - *last_plain_ >= PLAIN_PERIOD;
  // The final drawing and the step into idleness ignore the period; otherwise a line needs a
  // running job and a period that has passed. The summary sets last_plain_ too, so jobs that
  // resume soon after it wait out the rest of the period.
  if (!finished && !entered_idle && (idle || !due)) return;
  last_plain_ = now;
  // The summary and the final drawing cover the other jobs too, not just the running ones.
  frame.running_only = !finished && !idle;
  std::string text;
  for (const auto& line :
       render_progress(statistics_, config_->sync_jobs, history_, frame, now, wall_now()))
    text += line + '\n';
  if (!text.empty()) (void)writer_.write_lines(text);
}

}  // namespace qls::ops
