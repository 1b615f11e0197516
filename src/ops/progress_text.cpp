/*
 * Turns the run's counters into status text and keeps the short sample history that the rates come
 * from. ProgressHistory::sample must be fed repeatedly before rates() has anything to tell.
 * render_progress then either takes one line from idle_summary or picks the jobs that fit the
 * rows, and job_line chooses the running, ended or waiting form for each. Lines are cut to the
 * width last, so the helpers may build longer ones. Steady time measures intervals, while wall
 * time is compared with the records' own timestamps.
 */
#include "ops/progress_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "utils/text.hpp"

namespace qls::ops {

namespace {

using config::QuvelaEndpointTypeConfig;
using sync::EndpointDeliveries;
using sync::EndpointDelivery;
using sync::JobStatistics;

// Longer ids are shortened in the middle; a bar that would get fewer than MIN_BAR_COLUMNS is left
// out.
constexpr std::size_t MAX_ID_COLUMNS = 16;
constexpr std::size_t MAX_BAR_COLUMNS = 20;
constexpr std::size_t MIN_BAR_COLUMNS = 4;

// Negative when the record's time lies ahead of the wall clock; the callers clamp the result.
double seconds_between(siem::EventTime from, WallTime to) {
  return std::chrono::duration<double>(to - from).count();
}

double seconds_between(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Collapses the per-type counts into one; an empty map gives a default EndpointDelivery.
EndpointDelivery sum(const EndpointDeliveries& deliveries) {
  EndpointDelivery all;
  for (const auto& [type, delivery] : deliveries) all.add(delivery);
  return all;
}

// Display columns of a text without control characters: one per code point
// (wide characters are not told apart).
std::size_t columns_of(std::string_view text) { return utils::utf8_length(text); }

// The first `columns` code points of `text`.
std::string cut(std::string_view text, std::size_t columns) {
  // `pos` moves by whole code points, so the cut never splits a multi-byte character; a shorter
  // text comes back whole.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < columns && pos < text.size(); ++n)
    (void)utils::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

// Counts code points, not bytes, so ids with multi-byte characters still line up; a text that is
// already wide enough is unchanged.
std::string pad(std::string text, std::size_t columns) {
  const std::size_t have = columns_of(text);
  if (have < columns) text.append(columns - have, ' ');
  return text;
}

// The test precedes the rounding: 9.96 prints as "10.0 rec/s", 10 as "10 rec/s".
std::string format_rate(double per_second) {
  if (per_second < 10) return fmt::format("{:.1f} rec/s", per_second);
  return fmt::format("{:.0f} rec/s", per_second);
}

// A type's progress in the running cycle: the fraction of the way from its
// origin to now that its newest delivered record has come, and where it
// stands (for the time left); absent when nothing tells its origin yet.
struct TypeProgress {
  double fraction = 0;
  siem::EventTime position;
};

// With an origin at 10:00, now 11:00 and the newest record from 10:45, the span is 3600 s, 900 s
// are left and the fraction is 0.75.
std::optional<TypeProgress> type_progress(const JobStatistics& statistics,
                                          QuvelaEndpointTypeConfig type, WallTime wall_now) {
  const std::optional<siem::EventTime> origin = statistics.cycle_origin(type);
  if (!origin) return std::nullopt;
  const auto delivered = statistics.cycle_deliveries().find(type);
  // Starts at the origin and only moves forward, so a record older than the origin cannot pull the
  // position back.
  siem::EventTime position = *origin;
  if (delivered != statistics.cycle_deliveries().end() && delivered->second.newest_created_at)
    position = std::max(position, *delivered->second.newest_created_at);
  // An origin at or after now leaves no way to go: it counts as complete, which also avoids
  // dividing by zero.
  const double span = seconds_between(*origin, wall_now);
  const double fraction =
      span <= 0 ? 1.0 : std::clamp(1.0 - seconds_between(position, wall_now) / span, 0.0, 1.0);
  return TypeProgress{fraction, position};
}

std::string bar(double fraction, std::size_t columns) {
  // Rounded down, so the last '#' appears only at 1.0: 0.99 of 20 columns gives 19. `fraction`
  // must lie within 0 and 1, or the unsigned subtraction below would wrap.
  const auto filled = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(columns)));
  return "[" + std::string(filled, '#') + std::string(columns - filled, '.') + "]";
}

// Whole percent, rounded down so that 100% means there.
int percent(double fraction) { return static_cast<int>(std::floor(fraction * 100.0)); }

// The short label of a type, for a line too narrow for its name.
std::string_view short_name(QuvelaEndpointTypeConfig type) {
  switch (type) {
    case QuvelaEndpointTypeConfig::ACTIVITY:
      return "act";
    case QuvelaEndpointTypeConfig::AUDIT:
      return "aud";
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
      return "auth";
    case QuvelaEndpointTypeConfig::PHONE:
      return "ph";
  }
  // Reached only for a value outside the cases above.
  return "";
}

// One endpoint type on a running line; without progress it keeps its place and shows a dash.
struct TypeColumn {
  QuvelaEndpointTypeConfig type;
  std::optional<TypeProgress> progress;
};

// The columns `types` take without bars, with their full or short names.
std::size_t columns_without_bars(const std::vector<TypeColumn>& types, bool short_names) {
  // A type without progress takes the same room, since "    -" is as wide as " 100%". The widths
  // here must follow the formats in running_line.
  std::size_t columns = 0;
  for (const auto& column : types)
    columns += 2 + (short_names ? short_name(column.type) : config::to_text(column.type)).size() +
               1 + 4;  // "  name 100%"
  return columns;
}

// The bar width that `types` get in `room` columns with their full or short
// names; 0 when not even MIN_BAR_COLUMNS fit.
std::size_t bar_columns(const std::vector<TypeColumn>& types, bool short_names, std::size_t room) {
  // Two types labelled "act" and "aud", both with progress, need 20 columns plus 6 for the
  // brackets. A room of 50 leaves 24, so 12 for each bar; a room of 33 leaves 7, so 3 each, which
  // is too narrow and gives 0.
  std::size_t fixed = columns_without_bars(types, short_names);
  std::size_t bars = 0;
  for (const auto& column : types) {
    fixed += column.progress ? 3 : 0;  // " []"
    bars += column.progress ? 1 : 0;
  }
  // Checked first because the next line divides by `bars` and subtracts unsigned values.
  if (bars == 0 || fixed >= room) return 0;
  const std::size_t width = std::min(MAX_BAR_COLUMNS, (room - fixed) / bars);
  return width >= MIN_BAR_COLUMNS ? width : 0;
}

std::string running_line(const std::string& head, const config::SyncJobsConfig& job,
                         const JobStatistics& statistics, const ProgressHistory& history,
                         std::size_t columns, WallTime wall_now) {
  const EndpointDelivery cycle = sum(statistics.cycle_deliveries());
  const auto rates = history.rates(job.id);
  // Log time still to cover, added up over the types because the rate it is divided by is summed
  // the same way. Types 1800 s and 600 s behind, moving on 40 s per second together, give 2400 /
  // 40 = 60 s, shown as "1m00s". Types without a known origin add nothing.
  double remaining = 0;
  std::vector<TypeColumn> types;
  for (const auto& endpoint : job.quvela_endpoints) {
    auto progress = type_progress(statistics, endpoint.type, wall_now);
    if (progress) remaining += std::max(0.0, seconds_between(progress->position, wall_now));
    types.push_back(TypeColumn{endpoint.type, progress});
  }
  // Stays a dash without enough samples, or when the newest records have not moved on within the
  // window.
  std::string eta = "-";
  if (rates && rates->log_seconds_per_second > 0)
    eta = format_duration(remaining / rates->log_seconds_per_second);
  std::string line =
      fmt::format("{}  {} records  {} pages  {}  ETA {}", head, cycle.records, cycle.pages,
                  rates ? format_rate(rates->records_per_second) : "- rec/s", eta);

  // The bars share what the line has left, each at most MAX_BAR_COLUMNS wide;
  // when they do not fit, the types' short names, then no bars (full names
  // when those fit).
  const std::size_t used = columns_of(line);
  // Guards the unsigned subtraction when the counts alone already fill the line.
  const std::size_t room = used < columns ? columns - used : 0;
  bool short_names = false;
  std::size_t width = bar_columns(types, false, room);
  if (width == 0) {
    width = bar_columns(types, true, room);
    short_names = width > 0 || columns_without_bars(types, false) > room;
  }
  for (const auto& column : types) {
    const auto name = short_names ? short_name(column.type) : config::to_text(column.type);
    if (!column.progress) {
      line += fmt::format("  {}    -", name);
      continue;
    }
    line += fmt::format("  {} {:>3}%", name, percent(column.progress->fraction));
    if (width > 0) line += " " + bar(column.progress->fraction, width);
  }
  return line;
}

std::string next_cycle_text(const config::SyncJobsConfig& job, const JobStatistics& statistics,
                            SteadyTime now) {
  // The interval runs from the end of the last cycle, not its start: with an interval of 300 s and
  // an end 120 s ago, the text is "next cycle in 3m00s".
  if (!statistics.cycle_end()) return "";
  const double left =
      static_cast<double>(job.interval) - seconds_between(*statistics.cycle_end(), now);
  return left <= 0 ? "next cycle now" : "next cycle in " + format_duration(left);
}

// A failure is tested before a success, so it wins when both are recorded; "stopped" means neither
// is. The duration is left out while the cycle has no end.
std::string ended_line(const std::string& head, const JobStatistics& statistics) {
  const EndpointDelivery cycle = sum(statistics.cycle_deliveries());
  const char* state = statistics.last_cycle_failed() ? "failed"
                      : statistics.last_success()    ? "done"
                                                     : "stopped";
  std::string line =
      fmt::format("{}  {}  {} records  {} pages", head, state, cycle.records, cycle.pages);
  if (statistics.cycle_end())
    line += "  in " +
            format_duration(seconds_between(statistics.cycle_start(), *statistics.cycle_end()));
  return line;
}

// The last drawing of a run gives the totals since the start; before that, the counts are those of
// the latest cycle.
std::string waiting_line(const std::string& head, const config::SyncJobsConfig& job,
                         const JobStatistics& statistics, const ProgressFrame& frame,
                         SteadyTime now) {
  const EndpointDelivery total = sum(statistics.total_deliveries());
  if (frame.finished)
    return fmt::format("{}  stopped  {} records  {} pages since start", head, total.records,
                       total.pages);
  const EndpointDelivery cycle = sum(statistics.cycle_deliveries());
  return fmt::format("{}  waiting  last cycle {}{} records  {} pages  {}", head,
                     statistics.last_cycle_failed() ? "failed, " : "", cycle.records, cycle.pages,
                     next_cycle_text(job, statistics, now));
}

std::string job_line(const config::SyncJobsConfig& job, std::size_t id_columns,
                     const sync::RunStatistics& statistics, const ProgressHistory& history,
                     const ProgressFrame& frame, SteadyTime now, WallTime wall_now) {
  const std::string head = pad(shorten_middle(job.id, id_columns), id_columns);
  const JobStatistics* stats = statistics.find_job(job.id);
  // Must come first: everything below dereferences `stats`.
  if (!stats || stats->cycles_started() == 0)
    return fmt::format("{}  {}", head, frame.finished ? "not started" : "starting");
  if (stats->cycle_running() && !frame.finished)
    return running_line(head, job, *stats, history, frame.columns - 1, wall_now);
  // A cycle still running here means the run is over, so an interrupted cycle is shown as ended in
  // continuous mode too.
  if (frame.mode == sync::SyncMode::ONCE || stats->cycle_running()) return ended_line(head, *stats);
  return waiting_line(head, job, *stats, frame, now);
}

// Continuous mode with every job between cycles: one line for all.
std::optional<std::string> idle_summary(const sync::RunStatistics& statistics,
                                        const std::vector<config::SyncJobsConfig>& jobs,
                                        SteadyTime now) {
  EndpointDelivery total;
  std::optional<double> next;
  std::string next_id;
  std::vector<std::string> failed;
  // Past this check `jobs` is not empty and each job has statistics and a cycle end, which the
  // dereferences of `stats`, cycle_end() and `next` below rely on.
  if (!between_cycles(statistics, jobs)) return std::nullopt;
  for (const auto& job : jobs) {
    const JobStatistics* stats = statistics.find_job(job.id);
    total.add(sum(stats->total_deliveries()));
    const double left =
        static_cast<double>(job.interval) - seconds_between(*stats->cycle_end(), now);
    // On a tie the job that comes first in the configuration is named.
    if (!next || left < *next) {
      next = left;
      next_id = job.id;
    }
    if (stats->last_cycle_failed()) failed.push_back(shorten_middle(job.id, MAX_ID_COLUMNS));
  }
  std::string line = fmt::format(
      "{} {} between cycles  {} records  {} pages since start  next cycle {} ({})", jobs.size(),
      jobs.size() == 1 ? "job" : "jobs", total.records, total.pages,
      *next <= 0 ? "now" : "in " + format_duration(*next), shorten_middle(next_id, MAX_ID_COLUMNS));
  if (!failed.empty()) {
    line += "  last cycle failed:";
    for (const auto& id : failed) line += " " + id;
  }
  return line;
}

}  // namespace

bool between_cycles(const sync::RunStatistics& statistics,
                    const std::vector<config::SyncJobsConfig>& jobs) {
  // The loop would accept an empty list, and idle_summary would then read a `next` that was never
  // set.
  if (jobs.empty()) return false;
  for (const auto& job : jobs) {
    const JobStatistics* stats = statistics.find_job(job.id);
    // A job that has never ended a cycle has no cycle end, so a run that is just starting does not
    // count as idle.
    if (!stats || stats->cycle_running() || !stats->cycle_end()) return false;
  }
  return true;
}

void ProgressHistory::sample(const sync::RunStatistics& statistics, SteadyTime now) {
  for (const auto& [id, stats] : statistics.jobs()) {
    // Totals since the start, not the cycle's counts, so that a new cycle does not make the
    // difference between two samples drop.
    Sample sample{now, sum(stats->total_deliveries()).records, {}};
    for (const auto& [type, delivery] : stats->total_deliveries())
      if (delivery.newest_created_at) sample.newest.emplace(type, *delivery.newest_created_at);
    auto it = samples_.find(id);
    if (it == samples_.end()) it = samples_.emplace(id, std::deque<Sample>{}).first;
    auto& samples = it->second;
    // The front goes only while the sample after it is also at the window's edge or older, so one
    // baseline remains for the full span. Sampled each second from 0 to 12, the edge is 2: samples
    // 0 and 1 go and 2 stays. With uneven sampling the front may be older than the window.
    samples.push_back(std::move(sample));
    while (samples.size() > 1 && samples[1].time <= now - WINDOW) samples.pop_front();
  }
}

std::optional<ProgressHistory::Rates> ProgressHistory::rates(std::string_view job_id) const {
  const auto it = samples_.find(job_id);
  if (it == samples_.end() || it->second.size() < 2) return std::nullopt;
  const Sample& first = it->second.front();
  const Sample& last = it->second.back();
  const double span = seconds_between(first.time, last.time);
  // Too short a span would blow a single page up into a huge rate.
  if (span < 0.25) return std::nullopt;
  Rates rates;
  // From 1200 to 1500 records over 10 s is 30 per second.
  rates.records_per_second = static_cast<double>(last.records - first.records) / span;
  // Each type from the oldest sample that has it: a type that delivered its
  // first page within the window counts from there.
  for (const auto& [type, newest] : last.newest) {
    // A type first seen 4 s ago whose newest record has since moved on 200 s adds 50. One found
    // only in the last sample has zero seconds and adds nothing.
    for (const Sample& sample : it->second) {
      const auto before = sample.newest.find(type);
      if (before == sample.newest.end()) continue;
      const double seconds = seconds_between(sample.time, last.time);
      if (seconds >= 0.25)
        rates.log_seconds_per_second +=
            std::chrono::duration<double>(newest - before->second).count() / seconds;
      // Ends the search even when the span was too short, as later samples lie closer still.
      break;
    }
  }
  return rates;
}

void ProgressHistory::forget_removed(const sync::RunStatistics& statistics) {
  // Keeps the map from growing over reloads; a job that comes back later starts with an empty
  // history.
  std::erase_if(samples_, [&](const auto& entry) { return !statistics.find_job(entry.first); });
}

std::vector<std::string> render_progress(const sync::RunStatistics& statistics,
                                         const std::vector<config::SyncJobsConfig>& jobs,
                                         const ProgressHistory& history, const ProgressFrame& frame,
                                         SteadyTime now, WallTime wall_now) {
  // At least 2, so that `columns - 1` leaves room for one character.
  const std::size_t columns = std::max<std::size_t>(frame.columns, 2);
  std::vector<std::string> lines;
  // Skipped for the last drawing, where each job gets its own ending.
  if (frame.mode == sync::SyncMode::CONTINUOUS && !frame.finished) {
    if (auto summary = idle_summary(statistics, jobs, now)) {
      lines.push_back(cut(*summary, columns - 1));
      return lines;
    }
  }
  std::size_t id_columns = 0;
  for (const auto& job : jobs) id_columns = std::max(id_columns, columns_of(job.id));
  // The id column is as wide as the longest id, within limits: at 80 columns at most 16, at 50 at
  // most 10, and 8 on narrow terminals.
  id_columns = std::min({id_columns, MAX_ID_COLUMNS, std::max<std::size_t>(columns / 5, 8)});

  // More jobs than rows: the running ones first, then a line for the rest.
  const std::size_t room = std::max<std::size_t>(frame.rows, 2) - 1;
  // Points into `jobs`, so the selection can be reordered without copying configurations.
  std::vector<const config::SyncJobsConfig*> shown;
  for (const auto& job : jobs) {
    const JobStatistics* stats = statistics.find_job(job.id);
    if (!frame.running_only || (stats && stats->cycle_running())) shown.push_back(&job);
  }
  std::size_t hidden = 0;
  if (shown.size() > room) {
    // Stable, so the configuration order holds within the running jobs and within the others.
    std::stable_partition(shown.begin(), shown.end(), [&](const config::SyncJobsConfig* job) {
      const JobStatistics* stats = statistics.find_job(job->id);
      return stats && stats->cycle_running();
    });
    // The last row is kept for the count: with 6 rows and 9 jobs, `room` is 5, 4 jobs are shown
    // and 5 hidden. It has to be computed before the resize.
    hidden = shown.size() - (room - 1);
    shown.resize(room - 1);
  }
  for (const auto* job : shown)
    lines.push_back(
        cut(job_line(*job, id_columns, statistics, history, frame, now, wall_now), columns - 1));
  if (hidden > 0) lines.push_back(cut(fmt::format("... and {} more jobs", hidden), columns - 1));
  return lines;
}

std::string shorten_middle(std::string_view text, std::size_t columns) {
  std::string clean;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = utils::next_code_point(text, pos);
    // Both control ranges are replaced, so an id cannot move the cursor or break the line, and
    // each character counts as one column.
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0))
      clean += '?';
    else
      clean.append(text.substr(start, pos - start));
  }
  const std::size_t have = columns_of(clean);
  if (have <= columns) return clean;
  // Too narrow for a character on each side of the "~".
  if (columns < 3) return cut(clean, columns);
  // The head gets the odd column: "abcdefghijkl" in 8 columns has a tail of 3 and a head of 4,
  // giving "abcd~jkl".
  const std::size_t tail = (columns - 1) / 2;
  const std::size_t head = columns - 1 - tail;
  // Walks past all but the last `tail` code points to find the byte where the tail begins.
  std::size_t tail_start = 0;
  for (std::size_t n = 0; n < have - tail; ++n) (void)utils::next_code_point(clean, tail_start);
  return cut(clean, head) + "~" + clean.substr(tail_start);
}

std::string format_duration(double seconds) {
  // Written as a negation so that NaN becomes 0 as well as negative values.
  if (!(seconds >= 0)) seconds = 0;
  // Rounded once, before the unit is chosen: 59.6 becomes "1m00s", not "60s". Smaller units are
  // then dropped, so 7530 s is "2h05m".
  auto s = static_cast<std::uint64_t>(std::llround(seconds));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

}  // namespace qls::ops
