// The lookback check: which endpoints cannot start from the job's
// from_datetime, whether the job is refused, and where the others start.
#include "sync/lookback_check.hpp"

#include <gtest/gtest.h>

#include "checkpoint/checkpoint_manager.hpp"
#include "support/sync_test_support.hpp"

namespace qls::sync {
namespace {

using namespace testing_support;

// Refused (absent) only when the job has no cursor at all; a job that has
// one starts each endpoint beyond its window from the oldest time kept.
TEST(LookbackCheckTest, SavedCursorOrBoundaryStartTimeIsAcceptedAndAJobThatRanStartsAtTheWindow) {
  const auto now = utils::NaiveDateTime::from_fields(2025, 6, 30, 12, 0, 0);
  const auto days_before_now = [&now](int days) {
    // Goes back in steps of 24 hours from a fixed time, so the boundary cases hit to the second
    // whatever day the test runs.
    return utils::NaiveDateTime(now.as_sys_seconds() - std::chrono::hours(24) * days);
  };
  // An absent `starts` means the job is refused; an empty one means it is accepted with no start
  // moved; entries name the endpoints whose start is moved, and where to.
  struct Case {
    const char* name;
    // A negative value marks the case one second past 180 days, which whole days cannot express.
    int days_back;
    std::optional<std::string> activity_cursor;
    std::optional<std::string> authentication_cursor;
    std::optional<EndpointStartTimes> starts;
  };
  // The windows are 180 days for authentication and 365 for activity. At 200 days back with only
  // an activity cursor, authentication moves to 180; at 400 with only an authentication cursor,
  // activity moves to 365. The limit itself is allowed: exactly 180 days pass, one second more
  // does not.
  const Case cases[] = {
      {"beyond the window, no cursor", 181, std::nullopt, std::nullopt, std::nullopt},
      {"beyond the window, saved cursor", 200, std::nullopt, "cursor", EndpointStartTimes{}},
      {"exactly on the boundary", 180, std::nullopt, std::nullopt, EndpointStartTimes{}},
      {"one second past the boundary", -1, std::nullopt, std::nullopt, std::nullopt},
      {"beyond the window of a quiet endpoint of a job that ran", 200, "cursor", std::nullopt,
       EndpointStartTimes{{AUTHENTICATION, days_before_now(180)}}},
      {"beyond both windows, only authentication has a cursor", 400, std::nullopt, "cursor",
       EndpointStartTimes{{ACTIVITY, days_before_now(365)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from =
        c.days_back >= 0
            ? days_before_now(c.days_back)
            : utils::NaiveDateTime(days_before_now(180).as_sys_seconds() - std::chrono::seconds(1));
    auto job = make_job("job-a", {{ACTIVITY, std::nullopt}, {AUTHENTICATION, std::nullopt}}, from);
    // New for each case, so a cursor from one cannot get the next accepted.
    checkpoint::InMemoryCheckpointManager manager;
    if (c.activity_cursor) manager.set_endpoint_cursor(ACTIVITY, *c.activity_cursor);
    if (c.authentication_cursor)
      manager.set_endpoint_cursor(AUTHENTICATION, *c.authentication_cursor);
    const LookbackCheck check = check_lookback(job, manager, now);
    EXPECT_EQ(check.refused, !c.starts);
    // An accepted job can still have violations; they are empty only when no start had to be moved
    // either.
    EXPECT_EQ(check.violations.empty(), c.starts && c.starts->empty());
    // A refused job has an empty map too, so the map alone does not tell the two apart.
    EXPECT_EQ(check.starts, c.starts.value_or(EndpointStartTimes{}));
  }
  const auto job = make_job("job-a", {{AUTHENTICATION, std::nullopt}}, days_before_now(200));
  EXPECT_EQ(lookback_start_message(job, AUTHENTICATION, days_before_now(180)),
            "Sync job from_datetime is older than the allowed Quvela API log lookback for an "
            "endpoint without a checkpoint cursor; the endpoint starts from the oldest time the "
            "API keeps: job_id=job-a endpoint_type=authentication from_datetime=" +
                days_before_now(200).to_string() +
                " start_datetime=" + days_before_now(180).to_string() + " max_lookback_days=180.");
}

}  // namespace
}  // namespace qls::sync
