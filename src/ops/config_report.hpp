// What --validate prints: one summary line per job, read from the loaded
// configuration and the checkpoint store (CheckpointStore::peek), without
// touching the network, taking a hold or writing anything.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"

namespace qls::ops {

// The job's line: "Sync job: id=... endpoints=... target=host:port
// protocol=... format=... envelope=... checkpoint=..." where checkpoint is
// "disabled", "none", "saved cursors=type:cursor,..." (an endpoint without a
// cursor shows "-"; a cursor as utils::printable writes it) or "unusable
// error=<message>". Reads the job's checkpoint as the store's peek() shows
// it; never creates or writes anything. Sets `lookback_error`
// to the message a run would stop with when the job's from_datetime lies
// beyond what the Admin API keeps and a cursor is missing, else clears it.
// Adds to `lookback_warnings`, when given, the warning a run logs for each
// endpoint that starts from the oldest time the Admin API keeps instead.
std::string describe_job(const config::SyncJobsConfig& job, const config::QuvelaConfig& quvela,
                         const checkpoint::CheckpointStore& store, std::string& lookback_error,
                         std::vector<std::string>* lookback_warnings = nullptr);

// Prints to `err` the start-up error of a logs folder that is not safe
// (utils::unsafe_directory_message; the parts that exist are looked at) and
// the store's own (CheckpointStore::offline_problems), then every job's line
// to `out`, each lookback error as "Synchronization cannot start: <message>"
// and each lookback warning to `err`, then "Configuration is valid:
// sync_jobs=N" to `out` when there was no error. Returns the exit status: 0,
// or 1 after an error.
int report_configuration(const config::Config& config, const std::filesystem::path& logs_dir_path,
                         const checkpoint::CheckpointStore& store, std::ostream& out,
                         std::ostream& err);

}  // namespace qls::ops
