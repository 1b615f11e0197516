// The consumers of the running program: SiemLogConsumer delivers a batch to
// the job's SIEM target; CheckpointingLogConsumer wraps another consumer and,
// once the batch has been dealt with, records its cursor on a worker thread.
// Both log to "quvelalogsync.sync.consumer".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "checkpoint/checkpoint_cursor.hpp"
#include "config/model/config.hpp"
#include "siem/log_batch_sender.hpp"
#include "siem/sender_statistics.hpp"
#include "sync/pipeline_interfaces.hpp"
#include "utils/offload.hpp"

namespace qls::sync {

class SiemLogConsumer final : public LogBatchConsumer {
 public:
  explicit SiemLogConsumer(std::shared_ptr<siem::LogBatchSender> sender);

  // Delivers every record of the batch; a delivery failure
  // (exceptions::SiemDeliveryError) passes on unchanged and logs nothing here.
  boost::asio::awaitable<void> consume_log_batch(const LogBatch& batch) override;
  // Has the sender format the batch ahead.
  boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override;

  siem::LogBatchSender& sender() const noexcept { return *sender_; }
  std::uint64_t sent_bytes() const noexcept override { return sender_->sent_bytes(); }

 private:
  std::shared_ptr<siem::LogBatchSender> sender_;
};

class CheckpointingLogConsumer final : public LogBatchConsumer {
 public:
  // The updater is shared with every save still running, so it outlives this
  // consumer where needed.
  CheckpointingLogConsumer(
      std::shared_ptr<LogBatchConsumer> inner_consumer,
      std::shared_ptr<checkpoint::CheckpointCursorUpdater> checkpoint_cursor_updater);

  // Hands the batch to the inner consumer; after it succeeded, and when the
  // batch carries a cursor, records that cursor for the batch's endpoint type
  // (a task of its own on the loop) and waits for it. Failures of either step
  // pass on (exceptions::CheckpointException for the save). When the wait for
  // a save is cancelled the wait ends at once, but the save runs to its end
  // and its result stands.
  boost::asio::awaitable<void> consume_log_batch(const LogBatch& batch) override;
  // The inner consumer's preparation; saves nothing.
  boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override;

  // Returns once the save whose wait was abandoned, if any, has ended; its
  // outcome is dropped. A job calls it before it lets go of its hold.
  boost::asio::awaitable<void> wait_for_pending_save();

  std::uint64_t sent_bytes() const noexcept override { return inner_->sent_bytes(); }

 private:
  std::shared_ptr<LogBatchConsumer> inner_;
  std::shared_ptr<checkpoint::CheckpointCursorUpdater> updater_;
  std::shared_ptr<utils::PoolWork<void>> pending_save_;
};

// A SiemLogConsumer around the sender that siem::make_sender makes for
// `target`, formatting its batches on `format_executor` when one is given
// (a sender that formats on a thread of its own ignores it). Throws what
// make_sender throws (exceptions::SiemDeliveryError for settings the sender
// cannot use). A sender that makes requests counts them in `statistics` (may
// be null).
std::shared_ptr<SiemLogConsumer> create_siem_consumer(
    const config::TargetConfig& target, boost::asio::any_io_executor format_executor = {},
    std::shared_ptr<siem::SenderStatistics> statistics = nullptr);

// The sending consumer of every target of the job (siem::make_job_sender).
std::shared_ptr<SiemLogConsumer> create_siem_consumer(
    const config::SyncJobsConfig& job, boost::asio::any_io_executor format_executor = {},
    std::shared_ptr<siem::SenderStatistics> statistics = nullptr);

}  // namespace qls::sync
