// The text of the progress status: one line per job, drawn from the run's
// statistics (sync::RunStatistics) and a short history of them for the
// rates. Pure: the caller gives the times, the width and the height.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config.hpp"
#include "sync/run_statistics.hpp"
#include "sync/sync_mode.hpp"

namespace qls::ops {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Recent counts of every job, enough to tell its rates over the last seconds.
class ProgressHistory {
 public:
  // Rates are taken over at most this span of samples.
  static constexpr std::chrono::seconds WINDOW{10};

  // A job's rates over the window; absent until two samples lie at least a
  // quarter of a second apart.
  struct Rates {
    double records_per_second = 0;
    // Seconds of `createdAt` the job's newest records moved on per second,
    // summed over its endpoint types.
    double log_seconds_per_second = 0;
  };

  // Takes the counts of every job of `statistics` at `now`; samples older than
  // the window go.
  void sample(const sync::RunStatistics& statistics, SteadyTime now);
  std::optional<Rates> rates(std::string_view job_id) const;
  // Forgets every job that `statistics` no longer has.
  void forget_removed(const sync::RunStatistics& statistics);

 private:
  struct Sample {
    SteadyTime time;
    std::uint64_t records = 0;
    std::map<config::QuvelaEndpointTypeConfig, siem::EventTime> newest;
  };
  std::map<std::string, std::deque<Sample>, std::less<>> samples_;
};

// Where the drawing goes and what it may use.
struct ProgressFrame {
  sync::SyncMode mode = sync::SyncMode::ONCE;
  std::size_t columns = 80;  // each line is cut to one column less
  std::size_t rows = 24;     // at most this many lines less one
  // The run is over: every job shows how it ended.
  bool finished = false;
  // Only the jobs in a cycle (plain lines, written again and again).
  bool running_only = false;
};

// Continuous mode: every job of `jobs` has ended a cycle and waits for its
// next one.
bool between_cycles(const sync::RunStatistics& statistics,
                    const std::vector<config::SyncJobsConfig>& jobs);

// The status lines of `jobs` (configuration order) at `now` / `wall_now`.
// A running cycle shows the cycle's records and pages, the records per second,
// an estimate of the time left and, per endpoint type, how far its newest
// delivered `createdAt` has come from the cycle's origin towards now (percentage
// and bar); a job whose one-shot cycle ended is shown done (or failed). In
// continuous mode, when every job is between cycles, one summary line.
std::vector<std::string> render_progress(const sync::RunStatistics& statistics,
                                         const std::vector<config::SyncJobsConfig>& jobs,
                                         const ProgressHistory& history, const ProgressFrame& frame,
                                         SteadyTime now, WallTime wall_now);

// `text` cut to `columns` display columns, control characters shown as '?';
// a cut in the middle keeps both ends around "~" (for job ids).
std::string shorten_middle(std::string_view text, std::size_t columns);

// "45s", "3m12s", "2h05m", "3d04h".
std::string format_duration(double seconds);

}  // namespace qls::ops
