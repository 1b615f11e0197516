// The check of a job's from_datetime against what the Admin API keeps: a pure
// function of the job, its saved cursors and the time now, used by the job's
// start-up, by --validate and by a reload.
#pragma once

#include <string>
#include <vector>

#include "checkpoint/checkpoint_cursor.hpp"
#include "config/model/config.hpp"
#include "sync/log_producer.hpp"
#include "utils/naive_datetime.hpp"

namespace qls::sync {

// An endpoint whose type cannot serve the job's from_datetime and which has
// no saved cursor.
struct LookbackViolation {
  config::QuvelaEndpointTypeConfig endpoint_type;
  int max_lookback_days;

  bool operator==(const LookbackViolation&) const = default;
};

// What the check found. The job is refused when it has violations and no
// endpoint has a saved cursor (it never ran under these settings: no
// checkpoint of its fingerprint); otherwise each violating endpoint starts
// from the oldest time the Admin API keeps for its type (now minus its
// lookback), in `starts`.
struct LookbackCheck {
  std::vector<LookbackViolation> violations;  // in configuration order
  bool refused = false;
  EndpointStartTimes starts;  // empty when refused
};

// True when `value` lies strictly before `now` minus `max_lookback_days` days
// of 24 hours.
bool is_older_than_lookback(const utils::NaiveDateTime& value, int max_lookback_days,
                            const utils::NaiveDateTime& now);

// The check for `job` with the cursors `cursors` knows, at local time `now`.
// A job without from_datetime has no violation. Never throws.
LookbackCheck check_lookback(const config::SyncJobsConfig& job,
                             const checkpoint::CheckpointCursorProvider& cursors,
                             const utils::NaiveDateTime& now);

// The message of a refused job (exceptions::LogLookbackExceededException's
// text): "Sync job from_datetime is older than the allowed Quvela API log
// lookback for one or more endpoints ... affected_endpoints=type(max_lookback_days=N), ...".
std::string lookback_refusal_message(const config::SyncJobsConfig& job, const LookbackCheck& check);

// The warning for an endpoint that starts from `start`, the oldest time the
// Admin API keeps for its type, instead of the job's from_datetime.
std::string lookback_start_message(const config::SyncJobsConfig& job,
                                   config::QuvelaEndpointTypeConfig endpoint_type,
                                   const utils::NaiveDateTime& start);

}  // namespace qls::sync
