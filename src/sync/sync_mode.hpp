// How the program runs its jobs: repeatedly until stopped, or one cycle each.
#pragma once

#include <cstddef>
#include <string_view>

namespace qls::sync {

enum class SyncMode { CONTINUOUS, ONCE };

constexpr std::string_view to_text(SyncMode mode) noexcept {
  return mode == SyncMode::ONCE ? "once" : "continuous";
}

// Bound of each job's batch queue, in batches (one batch is one page).
inline constexpr std::size_t DEFAULT_LOG_BATCH_QUEUE_MAX_SIZE = 100;

}  // namespace qls::sync
