// Turns a loaded configuration into running work: one shared Admin API client
// and checkpoint storage, one task per sync job.
#pragma once

#include <cstddef>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "config/model/config.hpp"
#include "sync/sync_mode.hpp"

namespace qls::sync {

// Runs every job of the configuration. Returns after a successful one-shot
// run; throws exceptions::SyncRunError when one-shot jobs failed, or the error
// that ended a continuous run (exceptions::LogLookbackExceededException among
// them); when cancelled, cancels and awaits every job task, then lets the
// cancellation (boost::system::system_error with operation_aborted) pass on.
boost::asio::awaitable<void> run_app(const config::Config& config, SyncMode sync_mode,
                                     std::size_t queue_max_size,
                                     const std::filesystem::path& checkpoints_dir_path);

}  // namespace qls::sync
