// What --validate prints: one summary line per job, read from the loaded
// configuration and the checkpoint store (CheckpointStore::peek), without
// touching the network, taking a hold or writing anything.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"
#include "utils/naive_datetime.hpp"

namespace qls::ops {

// One job as --validate shows it.
struct JobReport {
  // "Sync job: id=... endpoints=... target=host:port protocol=... format=...
  // envelope=... checkpoint=..." where checkpoint is "disabled", "none",
  // "saved cursors=type:cursor,..." (an endpoint without a cursor shows "-";
  // a cursor as utils::printable writes it) or "unusable error=<message>".
  std::string line;
  // The message a run would stop with (sync::lookback_refusal_message): the
  // job's from_datetime lies beyond what the Admin API keeps and it has no
  // cursor; absent otherwise.
  std::optional<std::string> lookback_refusal;
  // The warning a run logs for each endpoint that starts from the oldest
  // time the Admin API keeps instead.
  std::vector<std::string> lookback_warnings;
};

// Reads the job's checkpoint as the store's peek() shows it (never creating
// or writing anything) and checks its start time at local time `now`.
JobReport report_job(const config::SyncJobsConfig& job, const config::QuvelaConfig& quvela,
                     const checkpoint::CheckpointStore& store, const utils::NaiveDateTime& now);

// Prints to `err` the start-up error of a logs folder that is not safe
// (utils::unsafe_directory_message; the parts that exist are looked at) and
// the store's own (CheckpointStore::offline_problems), then every job's line
// (report_job, now) to `out`, each lookback warning and refusal (as
// "Synchronization cannot start: <message>") to `err`, then "Configuration is valid:
// sync_jobs=N" to `out` when there was no error. Returns the exit status: 0,
// or 1 after an error.
int report_configuration(const config::Config& config, const std::filesystem::path& logs_dir_path,
                         const checkpoint::CheckpointStore& store, std::ostream& out,
                         std::ostream& err);

}  // namespace qls::ops
