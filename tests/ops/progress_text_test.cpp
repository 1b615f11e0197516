// The progress status's lines, from statistics built by hand at fixed times.
#include "ops/progress_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/progress_display.hpp"
#include "sync/support/sync_test_support.hpp"

namespace qls::ops::progress_test {
namespace {

using config::QuvelaEndpointTypeConfig;
using sync::testing_support::make_job;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr auto AUTHENTICATION = QuvelaEndpointTypeConfig::AUTHENTICATION;
constexpr auto AUDIT = QuvelaEndpointTypeConfig::AUDIT;
// T0 plays the wall clock and S0 the steady one: event ages are measured from T0, while rates,
// durations and countdowns are measured from S0. Both are constants, so the expected lines can be
// compared character by character.
const WallTime T0{std::chrono::seconds(1'700'000'000)};
const SteadyTime S0{std::chrono::seconds(1000)};

// The cast is spelled out because chrono refuses an implicit conversion that could lose precision.
// Zero days gives T0 itself.
siem::EventTime days_before(int days) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(T0 - days * 24h);
}

// A back-fill halfway: authentication read from its start time 100 days ago
// and now at 50 days ago, audit resumed from a cursor 20 days ago and now at
// 10 days ago; 450 records in the last 10 s, authentication 25 days of them.
struct Backfill {
  sync::RunStatistics statistics{T0};
  ProgressHistory history;
  std::vector<config::SyncJobsConfig> jobs = {
      make_job("backfill", {{AUTHENTICATION, std::nullopt}, {AUDIT, std::nullopt}})};

  // The order of the calls makes the numbers. The first sample sees 250 records with
  // authentication at 75 days ago, the second 700 records with it at 50 days ago, so the ten
  // seconds between them hold 450 records and 25 days. Sampling before the first batch would count
  // all 700 and show 70 rec/s.
  Backfill() {
    auto& job = statistics.job("backfill", T0);
    job.set_start_point(AUTHENTICATION, days_before(100));
    // With no start time given, audit's share rests on the last argument of its batch: from 20
    // days ago to 10 days ago is half of the way to T0, hence 50%.
    job.set_start_point(AUDIT, std::nullopt);
    job.cycle_started(S0);
    job.batch_delivered(AUTHENTICATION, 250, 1, days_before(75), days_before(99));
    history.sample(statistics, S0);
    job.batch_delivered(AUTHENTICATION, 250, 1, days_before(50));
    job.batch_delivered(AUDIT, 200, 1, days_before(10), days_before(20));
    history.sample(statistics, S0 + 10s);
  }

  std::vector<std::string> lines(std::size_t columns, sync::SyncMode mode = sync::SyncMode::ONCE,
                                 bool finished = false) const {
    // The frame is drawn at the instant of the second sample, and 24 rows are ample for one job,
    // so the width alone shapes the line.
    const ProgressFrame frame{.mode = mode, .columns = columns, .rows = 24, .finished = finished};
    return render_progress(statistics, jobs, history, frame, S0 + 10s, T0);
  }
};

TEST(ProgressText, ARunningCycleFitsItsWidth) {
  const Backfill backfill;
  struct Case {
    std::size_t columns;
    std::string line;
  };
  const std::vector<Case> cases = {
      // 45 records a second; 60 days left at 25 days in 10 s: 24 s.
      {140,
       "backfill  700 records  3 pages  45 rec/s  ETA 24s  authentication  50% "
       "[##########..........]  audit  50% [##########..........]"},
      {100,
       "backfill  700 records  3 pages  45 rec/s  ETA 24s  authentication  50% [##...]  audit  "
       "50% [##...]"},
      // Too narrow for bars beside the names: the short names.
      {90,
       "backfill  700 records  3 pages  45 rec/s  ETA 24s  auth  50% [###...]  aud  50% [###...]"},
      // No room for bars: the percentages alone.
      {76, "backfill  700 records  3 pages  45 rec/s  ETA 24s  auth  50%  aud  50%"},
      // Narrower still: cut one column short of the edge.
      {40, "backfill  700 records  3 pages  45 rec/"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(backfill.lines(c.columns), ElementsAre(c.line)) << c.columns;
    // Strictly less: the last column stays free at each of these widths. The lines are plain
    // ASCII, so bytes and columns agree.
    EXPECT_LT(backfill.lines(c.columns)[0].size(), c.columns);
  }
}

TEST(ProgressText, HowEachJobStandsAndEnds) {
  using enum sync::SyncMode;
  struct Case {
    std::string name;
    sync::SyncMode mode;
    bool finished;
    std::function<void(sync::JobStatistics&)> act;  // null: no statistics at all
    std::string line;
  };
  // Starts at S0, the same instant the frame is drawn for, so the durations expected below can
  // only come from the end given to cycle_ended, not from the current time.
  const auto deliver = [](sync::JobStatistics& job) {
    job.cycle_started(S0);
    job.batch_delivered(AUDIT, 120, 1, days_before(1));
  };
  const std::vector<Case> cases = {
      {"not begun", ONCE, false, nullptr, "job-a  starting"},
      {"never began", ONCE, true, nullptr, "job-a  not started"},
      {"nothing delivered yet", ONCE, false,
       [](sync::JobStatistics& job) { job.cycle_started(S0); },
       "job-a  0 records  0 pages  - rec/s  ETA -  audit    -"},
      {"done", ONCE, false,
       [&](sync::JobStatistics& job) {
         deliver(job);
         // The outcome is reported before the end. A cycle that ends with neither success nor
         // failure reported is the cancelled case below, shown as "stopped".
         job.cycle_succeeded(T0);
         job.cycle_ended(S0 + 75s);
       },
       "job-a  done  120 records  1 pages  in 1m15s"},
      {"failed", ONCE, true,
       [&](sync::JobStatistics& job) {
         deliver(job);
         job.cycle_failed("SiemDeliveryError");
         job.cycle_ended(S0 + 2s);
       },
       "job-a  failed  120 records  1 pages  in 2s"},
      {"cancelled", ONCE, true,
       [&](sync::JobStatistics& job) {
         deliver(job);
         job.cycle_ended(S0 + 3s);
       },
       "job-a  stopped  120 records  1 pages  in 3s"},
      {"waiting for its next cycle", CONTINUOUS, false,
       [&](sync::JobStatistics& job) {
         deliver(job);
         job.cycle_succeeded(T0);
         // The cycle ended 15 s ago and 45 s remain, so the jobs here wait 60 s from the end of
         // one cycle to the next.
         job.cycle_ended(S0 - 15s);
       },
       "job-a  waiting  last cycle 120 records  1 pages  next cycle in 45s"},
      {"its last cycle failed", CONTINUOUS, false,
       [&](sync::JobStatistics& job) {
         deliver(job);
         job.cycle_failed("SiemDeliveryError");
         // 75 s is past the 60 s wait, so the countdown reads "now" instead of going negative.
         job.cycle_ended(S0 - 75s);
       },
       "job-a  waiting  last cycle failed, 120 records  1 pages  next cycle now"},
      {"stopped between cycles", CONTINUOUS, true,
       [&](sync::JobStatistics& job) {
         deliver(job);
         job.cycle_succeeded(T0);
         job.cycle_ended(S0);
       },
       "job-a  stopped  120 records  1 pages since start"},
  };
  for (const auto& c : cases) {
    sync::RunStatistics statistics(T0);
    // The guard keeps job() from being called too, so the null cases render a job the statistics
    // know nothing about; calling an empty std::function would throw.
    if (c.act) c.act(statistics.job("job-a", T0));
    // job-b keeps job-a's waiting line from becoming the summary of all.
    std::vector<config::SyncJobsConfig> jobs = {make_job("job-a", {{AUDIT, std::nullopt}}),
                                                make_job("job-b", {{AUDIT, std::nullopt}})};
    const ProgressFrame frame{.mode = c.mode, .columns = 100, .rows = 24, .finished = c.finished};
    // The history is empty, which is why the running case shows "-" for its rate and ETA.
    const auto lines = render_progress(statistics, jobs, ProgressHistory{}, frame, S0, T0);
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
  }
}

TEST(ProgressText, EveryJobBetweenCyclesMakesOneSummaryLine) {
  sync::RunStatistics statistics(T0);
  const std::vector<config::SyncJobsConfig> jobs = {make_job("job-a"), make_job("job-b")};
  // With a wait of 60 s, job-a is due in 10 s and job-b in 40 s; the summary names the earlier.
  // Records and pages are sums over both jobs, and only the failed one is listed at the end.
  for (const auto& [id, ended, failed] :
       {std::tuple{"job-a", S0 - 50s, false}, std::tuple{"job-b", S0 - 20s, true}}) {
    auto& job = statistics.job(id, T0);
    job.cycle_started(ended - 5s);
    job.batch_delivered(AUDIT, 10, 1, days_before(0));
    if (failed) job.cycle_failed("SiemDeliveryError");
    job.cycle_ended(ended);
  }
  const ProgressFrame frame{.mode = sync::SyncMode::CONTINUOUS, .columns = 200, .rows = 24};
  EXPECT_THAT(render_progress(statistics, jobs, ProgressHistory{}, frame, S0, T0),
              ElementsAre("2 jobs between cycles  20 records  2 pages since start  next cycle "
                          "in 10s (job-a)  last cycle failed: job-b"));
  EXPECT_TRUE(between_cycles(statistics, jobs));
  // One running job is enough to end the state between cycles, even while the other still waits.
  statistics.job("job-b", T0).cycle_started(S0);
  EXPECT_FALSE(between_cycles(statistics, jobs));
}

TEST(ProgressText, MoreJobsThanRowsShowTheRunningOnesFirst) {
  sync::RunStatistics statistics(T0);
  std::vector<config::SyncJobsConfig> jobs;
  for (const char* id : {"a", "b", "c", "d", "e"}) jobs.push_back(make_job(id));
  statistics.job("d", T0).cycle_started(S0);
  // Four rows give three lines: the running job, the first of the others in configured order, and
  // a count of the rest, 5 - 2 = 3.
  const ProgressFrame frame{.mode = sync::SyncMode::ONCE, .columns = 60, .rows = 4};
  EXPECT_THAT(render_progress(statistics, jobs, ProgressHistory{}, frame, S0, T0),
              ElementsAre("d  0 records  0 pages  - rec/s  ETA -  audit    -", "a  starting",
                          "... and 3 more jobs"));
}

TEST(ProgressText, RatesOverTheLastSeconds) {
  sync::RunStatistics statistics(T0);
  ProgressHistory history;
  auto& job = statistics.job("a", T0);
  job.cycle_started(S0);
  history.sample(statistics, S0);
  EXPECT_FALSE(history.rates("a"));  // one sample
  job.batch_delivered(AUDIT, 100, 1, days_before(10));
  history.sample(statistics, S0 + 100ms);
  EXPECT_FALSE(history.rates("a"));  // too short a span
  // The span is now 2 s from the sample at S0, and 100 records over it make 50 a second.
  history.sample(statistics, S0 + 2s);
  EXPECT_DOUBLE_EQ(history.rates("a")->records_per_second, 50);
  // Samples older than the window go: the rate is that of the last seconds.
  job.batch_delivered(AUDIT, 30, 1, days_before(9));
  history.sample(statistics, S0 + 15s);
  history.sample(statistics, S0 + 20s);
  // The base is the sample at S0 + 2s, with 100 records: 130 - 100 = 30 over 18 s. Had the sample
  // at S0 been kept, the result would be 130 / 20.
  EXPECT_DOUBLE_EQ(history.rates("a")->records_per_second, 30.0 / 18);
  // Over the same 18 s the newest event moved from 10 to 9 days ago, one day or 86400 s of log
  // time.
  EXPECT_DOUBLE_EQ(history.rates("a")->log_seconds_per_second, 86400.0 / 18);
  statistics.remove_job("a");
  // The history drops a job by comparing itself with the statistics, so the removal there has to
  // come first.
  history.forget_removed(statistics);
  EXPECT_FALSE(history.rates("a"));
}

TEST(ProgressText, IdsAndDurations) {
  struct IdCase {
    std::string id;
    std::size_t columns;
    std::string shown;
  };
  // The "~" takes one column and the front gets the odd character: 12 columns are 6 + 1 + 5. Width
  // is counted in characters, so the two-byte "é" is one column. Control characters become "?",
  // which keeps an id from clearing the screen, and at 2 columns the id is simply cut.
  for (const auto& c : std::vector<IdCase>{
           {"security-logs", 20, "security-logs"},
           {"phone-logs-of-the-whole-organisation", 12, "phone-~ation"},
           {"sécurité-journaux-complets", 10, "sécur~lets"},
           {"tab\there\x1b[2J", 20, "tab?here?[2J"},
           {"abcdef", 2, "ab"},
       })
    EXPECT_EQ(shorten_middle(c.id, c.columns), c.shown) << c.id;
  struct DurationCase {
    double seconds;
    std::string text;
  };
  // At most two units are shown, the second padded to two digits where it follows hours or days:
  // 7500 s is 2 h and 5 min, 273600 s is 3 days and 4 h. Negative input is held at zero.
  for (const auto& c : std::vector<DurationCase>{{0, "0s"},
                                                 {59.4, "59s"},
                                                 {192, "3m12s"},
                                                 {7500, "2h05m"},
                                                 {273600, "3d04h"},
                                                 {-5, "0s"}})
    EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressStyle, ChosenFromTheOptionsTheTerminalAndTerm) {
  using enum ProgressStyle;
  struct Case {
    std::optional<bool> requested;
    bool terminal;
    std::string term;
    std::optional<ProgressStyle> style;
  };
  // An explicit false wins over a capable terminal, and an explicit true without a terminal still
  // gives only plain lines. LIVE needs both a terminal and a TERM that is neither empty nor
  // "dumb"; nullopt as the result means no progress output.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true, "xterm-256color", LIVE},
           {std::nullopt, true, "dumb", PLAIN},
           {std::nullopt, true, "", PLAIN},
           {std::nullopt, false, "xterm-256color", std::nullopt},  // a pipe, a file, the journal
           {false, true, "xterm-256color", std::nullopt},
           {true, false, "xterm-256color", PLAIN},
           {true, true, "screen", LIVE},
       })
    EXPECT_EQ(choose_progress_style(c.requested, c.terminal, c.term), c.style)
        << c.terminal << " " << c.term;
}

}  // namespace
}  // namespace qls::ops::progress_test
