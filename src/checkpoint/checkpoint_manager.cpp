/*
 * Keeps a job's cursors behind a shared pointer to an immutable checkpoint, or in a plain map when
 * nothing is persisted. An update of the persistent manager copies the current endpoints, changes
 * one cursor, awaits the store's save and only then swaps the pointer, so lookups never see an
 * unsaved cursor. Lookups take a snapshot under the mutex and search it without the lock. Both
 * managers apply the same cursor check before changing anything.
 */
#include "checkpoint/checkpoint_manager.hpp"

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::checkpoint {

using exceptions::CheckpointException;

namespace {

void check_update_cursor(std::string_view cursor) {
  if (cursor.empty()) throw CheckpointException("Checkpoint cursor must be a non-empty string.");
  if (utils::is_blank(cursor))
    throw CheckpointException("Checkpoint cursor must be a non-blank string.");
}

std::string incompatible_message(std::string_view job_id) {
  return fmt::format(
      "Checkpoint is incompatible with current sync job configuration: job_id={}. The checkpoint "
      "was created for different source-identifying settings (quvela.api_server, "
      "sync_job.from_datetime, sync_job.quvela_endpoints.type, or "
      "sync_job.quvela_endpoints.filter). The job will not resume from this checkpoint. To use "
      "the current configuration, delete this job's checkpoint file and restart the job. To "
      "continue from the stored checkpoint cursor, restore the previous source-identifying "
      "configuration.",
      job_id);
}

}  // namespace

void check_stored_checkpoint(const JobCheckpoint& stored, std::string_view job_id,
                             std::string_view job_fingerprint) {
  // The id is compared before the fingerprint, so a file of another job is reported as such and
  // not as a configuration change. The stored id comes from outside and goes through printable()
  // before it enters the message.
  if (stored.job_id() != job_id)
    throw CheckpointException(fmt::format(
        "Checkpoint job_id does not match sync job: expected_job_id={} checkpoint_job_id={}.",
        job_id, utils::printable(stored.job_id())));
  if (stored.job_fingerprint() != job_fingerprint)
    throw CheckpointException(incompatible_message(job_id));
}

CheckpointManager::CheckpointManager(std::string job_id, std::string job_fingerprint,
                                     std::optional<JobCheckpoint> stored, CheckpointStore& store,
                                     JobHold& hold)
    : job_id_(std::move(job_id)),
      job_fingerprint_(std::move(job_fingerprint)),
      store_(store),
      hold_(hold) {
  if (!stored) {
    current_ = std::make_shared<const JobCheckpoint>(job_id_, job_fingerprint_);
    return;
  }
  // Must run before the move below, which empties the stored record.
  check_stored_checkpoint(*stored, job_id_, job_fingerprint_);
  current_ = std::make_shared<const JobCheckpoint>(std::move(*stored));
}

boost::asio::awaitable<std::shared_ptr<CheckpointManager>> open_checkpoint_manager(
    std::string job_fingerprint, CheckpointStore& store, JobHold& hold) {
  // A failed load throws here, before a manager exists. The job id is then taken from the hold, so
  // the manager and its hold name the same job.
  std::optional<JobCheckpoint> stored = co_await store.load(hold);
  co_return std::make_shared<CheckpointManager>(hold.job_id(), std::move(job_fingerprint),
                                                std::move(stored), store, hold);
}

std::shared_ptr<const JobCheckpoint> CheckpointManager::current_checkpoint() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

std::optional<std::string> CheckpointManager::get_endpoint_cursor(
    config::QuvelaEndpointTypeConfig endpoint_type) const {
  // The local shared pointer keeps the snapshot alive while entry points into it, even if an
  // update swaps current_ meanwhile.
  const auto checkpoint = current_checkpoint();
  if (const EndpointCheckpoint* entry = checkpoint->find_endpoint(config::to_text(endpoint_type)))
    return entry->cursor();
  return std::nullopt;
}

boost::asio::awaitable<void> CheckpointManager::update_endpoint_cursor(
    config::QuvelaEndpointTypeConfig endpoint_type, std::string cursor) {
  check_update_cursor(cursor);
  // Built from this configuration's id and fingerprint, so a save always
  // writes what the running job is entitled to resume from.
  const JobCheckpoint base(job_id_, job_fingerprint_, current_checkpoint()->endpoints());
  // The new record is complete: with two endpoints stored, updating one carries the other's cursor
  // over unchanged. Two overlapping updates would start from the same base, and the later save
  // would drop the earlier cursor.
  auto next = std::make_shared<const JobCheckpoint>(
      base.with_endpoint_cursor(config::to_text(endpoint_type), std::move(cursor)));
  // No lock is held across this wait, so lookups go on with the old snapshot. If the save throws,
  // the swap below is skipped.
  co_await store_.save(hold_, *next);
  std::lock_guard lock(current_mutex_);
  current_ = std::move(next);
}

std::optional<std::string> InMemoryCheckpointManager::get_endpoint_cursor(
    config::QuvelaEndpointTypeConfig endpoint_type) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(config::to_text(endpoint_type));
  if (it == cursors_.end()) return std::nullopt;
  // The cursor is copied while the lock is still held, so the caller keeps no reference into the
  // map.
  return it->second;
}

boost::asio::awaitable<void> InMemoryCheckpointManager::update_endpoint_cursor(
    config::QuvelaEndpointTypeConfig endpoint_type, std::string cursor) {
  // An awaitable starts only when awaited, so a rejected cursor throws at the co_await and not at
  // the call.
  set_endpoint_cursor(endpoint_type, std::move(cursor));
  co_return;
}

void InMemoryCheckpointManager::set_endpoint_cursor(config::QuvelaEndpointTypeConfig endpoint_type,
                                                    std::string cursor) {
  check_update_cursor(cursor);
  std::string key(config::to_text(endpoint_type));
  std::lock_guard lock(mutex_);
  cursors_.insert_or_assign(std::move(key), std::move(cursor));
}

}  // namespace qls::checkpoint
