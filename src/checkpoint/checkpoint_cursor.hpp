// The two seams through which the sync pipeline reaches a job's cursors: the
// producer looks cursors up, the checkpointing consumer records them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checkpoint/checkpoint_model.hpp"
#include "config/model/enums.hpp"

namespace qls::checkpoint {

class CheckpointCursorProvider {
 public:
  virtual ~CheckpointCursorProvider() = default;
  // The saved cursor of an endpoint type, or absent. Reads memory only; safe
  // to call while an update runs on another thread. Never throws.
  virtual std::optional<std::string> get_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type) const = 0;
};

class CheckpointCursorUpdater {
 public:
  virtual ~CheckpointCursorUpdater() = default;
  // Records an endpoint type's cursor (for a stored checkpoint: saved
  // before it completes and before lookups see it), on the event loop's
  // thread. Updates of one job must not overlap. Throws
  // exceptions::CheckpointException, e.g. for an empty or blank cursor, and
  // exceptions::JobHoldLostError when the store refused the save.
  virtual boost::asio::awaitable<void> update_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type, std::string cursor) = 0;
};

// What a job's pipeline is given: both operations on one object.
class CheckpointCursorManager : public CheckpointCursorProvider, public CheckpointCursorUpdater {};

// The cursors of a stored checkpoint (none without one): what a job would
// start from, for the reports that read a checkpoint without running the job.
class StoredCursors final : public CheckpointCursorProvider {
 public:
  StoredCursors() = default;
  explicit StoredCursors(std::optional<JobCheckpoint> stored) : checkpoint(std::move(stored)) {}
  std::optional<std::string> get_endpoint_cursor(
      config::QuvelaEndpointTypeConfig endpoint_type) const override {
    if (!checkpoint) return std::nullopt;
    if (const auto* entry = checkpoint->find_endpoint(config::to_text(endpoint_type)))
      return entry->cursor();
    return std::nullopt;
  }

  std::optional<JobCheckpoint> checkpoint;
};

}  // namespace qls::checkpoint
