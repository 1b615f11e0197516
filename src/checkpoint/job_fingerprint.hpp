// The fingerprint of the settings that decide which source records belong to
// a job (job id, API server, start date, endpoint types and filters). A
// checkpoint is resumed only under the fingerprint it was written with.
#pragma once

#include <string>

#include "config/model/config.hpp"

namespace qls::checkpoint {

// The canonical JSON text that is hashed: keys sorted, compact, non-ASCII as
// itself; endpoints sorted by type text value; from_datetime as
// "YYYY-MM-DD HH:MM:SS" or null.
std::string build_job_fingerprint_text(const config::SyncJobsConfig& job,
                                       const config::QuvelaConfig& quvela);

// SHA-256 of build_job_fingerprint_text in 64 lowercase hex digits.
std::string build_job_fingerprint(const config::SyncJobsConfig& job,
                                  const config::QuvelaConfig& quvela);

}  // namespace qls::checkpoint
