/*
 * Decides for each endpoint of a job whether the configured start time can still be served, and
 * words the outcome. A single pass gathers violations and replacement start times and notes
 * whether a cursor was seen; refusal is settled after the pass, because a cursor on a later
 * endpoint counts too. The message functions only format that result.
 */
#include "sync/lookback_check.hpp"

#include <fmt/format.h>

#include <chrono>

#include "definitions.hpp"

namespace qls::sync {

bool is_older_than_lookback(const utils::NaiveDateTime& value, int max_lookback_days,
                            const utils::NaiveDateTime& now) {
  // With now at 10 March 12:00 and 7 days, the limit is 3 March 12:00: a value at exactly that
  // time passes, one second earlier is too old.
  const auto oldest_allowed = now.as_sys_seconds() - std::chrono::hours(24) * max_lookback_days;
  return value.as_sys_seconds() < oldest_allowed;
}

LookbackCheck check_lookback(const config::SyncJobsConfig& job,
                             const checkpoint::CheckpointCursorProvider& cursors,
                             const utils::NaiveDateTime& now) {
  LookbackCheck check;
  if (!job.from_datetime) return check;
  bool has_cursor = false;
  for (const config::QuvelaEndpointsConfig& endpoint : job.quvela_endpoints) {
    if (cursors.get_endpoint_cursor(endpoint.type)) {
      // One cursor lifts the refusal for the whole job. This endpoint needs no check of its own,
      // as it resumes from its cursor and not from from_datetime.
      has_cursor = true;
      continue;
    }
    const int days = quvela_api_log_lookback_days(endpoint.type);
    if (!is_older_than_lookback(*job.from_datetime, days, now)) continue;
    check.violations.push_back({endpoint.type, days});
    // The start lies exactly on the limit, which the strict comparison accepts for the same now. A
    // type listed twice adds two violations but one start.
    check.starts.emplace(
        endpoint.type, utils::NaiveDateTime(now.as_sys_seconds() - std::chrono::hours(24) * days));
  }
  // The records older than the lookback are gone from the Admin API either
  // way; refusing a job that has run would only stop every other job.
  check.refused = !check.violations.empty() && !has_cursor;
  // Two violating endpoints without a cursor give a refusal with both violations and no starts; a
  // cursor on a third endpoint would keep both starts instead.
  if (check.refused) check.starts.clear();
  return check;
}

std::string lookback_refusal_message(const config::SyncJobsConfig& job,
                                     const LookbackCheck& check) {
  std::string affected;
  for (const LookbackViolation& violation : check.violations)
    affected += fmt::format("{}{}(max_lookback_days={})", affected.empty() ? "" : ", ",
                            config::to_text(violation.endpoint_type), violation.max_lookback_days);
  return fmt::format(
      "Sync job from_datetime is older than the allowed Quvela API log lookback for one or more "
      "endpoints and cannot be used without an existing checkpoint cursor for each affected "
      "endpoint: job_id={} from_datetime={} affected_endpoints={}.",
      job.id, job.from_datetime ? job.from_datetime->to_string() : "-", affected);
}

std::string lookback_start_message(const config::SyncJobsConfig& job,
                                   config::QuvelaEndpointTypeConfig endpoint_type,
                                   const utils::NaiveDateTime& start) {
  return fmt::format(
      "Sync job from_datetime is older than the allowed Quvela API log lookback for an endpoint "
      "without a checkpoint cursor; the endpoint starts from the oldest time the API keeps: "
      "job_id={} endpoint_type={} from_datetime={} start_datetime={} max_lookback_days={}.",
      job.id, config::to_text(endpoint_type),
      job.from_datetime ? job.from_datetime->to_string() : "-", start.to_string(),
      quvela_api_log_lookback_days(endpoint_type));
}

}  // namespace qls::sync
