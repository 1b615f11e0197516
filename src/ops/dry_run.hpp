// --dry-run: what each job would send next, shown instead of sent. For each
// job (or one) and each of its endpoint types, one page is fetched from the
// Admin API, from the saved cursor or the job's start time, and the bytes
// its target would get for that page are written to standard output after a
// header line. Nothing is sent to a target, no checkpoint is saved, no lock
// is taken and no log file is written.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"

namespace qls::ops {

// The header line before each batch's bytes (without its line feed):
// "# dry-run job_id={id} endpoint_type={type} records={n} bytes={b}
// cursor={cursor or -}", then " requests={r} request_bytes={b1},{b2},..."
// when the target would get the batch in more than one request. The cursor
// is the one a delivered batch would save, in printable form. A page with no
// record (nothing would be sent) gets the line with records=0 bytes=0.
std::string dry_run_header(const std::string& job_id, config::QuvelaEndpointTypeConfig type,
                           std::size_t records, const std::vector<std::string>& pieces,
                           const std::optional<std::string>& cursor);

// Runs the dry run on an event loop of its own: headers and bytes to `out`,
// failures to `err` ("Dry run failed: job_id=... endpoint_type=...: <failure
// down to its root, secrets masked>", "Synchronization cannot start: ...",
// "Unknown sync job: ID"). Cursors come from the store as --validate reads
// them (peek: no hold, nothing written). Returns the exit status: 0, or 1
// when any job or endpoint type failed (the others are still shown).
int dry_run(const config::Config& config, const std::optional<std::string>& job_id,
            const checkpoint::CheckpointStore& store, std::ostream& out, std::ostream& err);

}  // namespace qls::ops
