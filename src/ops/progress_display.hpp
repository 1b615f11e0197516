// The progress of a run on standard error: on a terminal a live status below
// the log lines, redrawn in place a few times a second and fitted to the
// terminal's size (read again on SIGWINCH); on a terminal that cannot move
// its cursor (TERM=dumb), or when asked for on something else, a plain line
// per running job every few seconds. Drawn on the event loop from the run's
// statistics, through the writer the stderr log handler shares.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/model/config.hpp"
#include "ops/progress_text.hpp"
#include "sync/run_statistics.hpp"
#include "sync/sync_mode.hpp"
#include "utils/status_writer.hpp"
#include "utils/time_source.hpp"

namespace qls::ops {

enum class ProgressStyle {
  LIVE,   // redrawn in place
  PLAIN,  // ordinary lines every few seconds
};

// Whether and how to show progress: `requested` is --progress (true),
// --no-progress (false) or neither. Off unless asked for or standard error is
// a terminal; plain where the terminal cannot move its cursor (TERM empty or
// "dumb") or standard error is not a terminal at all.
std::optional<ProgressStyle> choose_progress_style(std::optional<bool> requested,
                                                   bool stderr_is_terminal, std::string_view term);

struct ProgressSettings {
  ProgressStyle style = ProgressStyle::LIVE;
  sync::SyncMode mode = sync::SyncMode::ONCE;
  // The clocks the display reads; must outlive it. Null: utils::real_time().
  const utils::TimeSource* time = nullptr;
};

class ProgressDisplay {
 public:
  // How often the statistics are sampled and, live, the status redrawn.
  static constexpr std::chrono::milliseconds TICK{250};
  // How often plain lines are written.
  static constexpr std::chrono::seconds PLAIN_PERIOD{5};

  // Shows the jobs of `config`. `statistics` and `writer` must outlive the
  // display, which reads the statistics on the loop's thread (their writer's).
  ProgressDisplay(boost::asio::any_io_executor executor, const sync::RunStatistics& statistics,
                  std::shared_ptr<const config::Config> config, ProgressSettings settings,
                  utils::StatusWriter& writer = utils::stderr_writer());

  // The jobs shown from now on (a reloaded configuration's); on the loop's
  // thread.
  void use_configuration(std::shared_ptr<const config::Config> config) noexcept {
    config_ = std::move(config);
  }

  // Starts drawing; on the loop's thread.
  void start();
  // Stops, after a last drawing of how every job ended, which stays on the
  // screen. Idempotent; on the loop's thread.
  void stop() noexcept;

 private:
  void wait_for_tick();
  void wait_for_resize();
  void read_size();
  void draw(bool finished);
  SteadyTime steady_now() const;
  WallTime wall_now() const;

  const sync::RunStatistics& statistics_;
  std::shared_ptr<const config::Config> config_;
  ProgressSettings settings_;
  utils::StatusWriter& writer_;
  const int fd_;
  boost::asio::steady_timer timer_;
  std::optional<boost::asio::signal_set> resize_signal_;
  ProgressHistory history_;
  utils::TerminalSize size_;
  std::optional<SteadyTime> last_plain_;
  bool was_between_cycles_ = false;
  bool running_ = false;
};

}  // namespace qls::ops
