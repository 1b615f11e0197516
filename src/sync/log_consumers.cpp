/*
 * Delivery and checkpointing are chained here: the outer consumer awaits the inner one and then
 * stores the batch's cursor, so a batch whose delivery threw leaves the stored cursor where it
 * was. The save runs as spawned work whose handle is shared between the waiting coroutine and a
 * member, which lets a wait that was cut short be taken up again later. The factories at the end
 * wrap a sender for one target or for a whole job.
 */
#include "sync/log_consumers.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string>
#include <utility>

#include "siem/sender_factory.hpp"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"
#include "utils/offload.hpp"

namespace qls::sync {

namespace {

namespace asio = boost::asio;

const utils::Logger& consumer_logger() {
  static const utils::Logger instance = utils::get_logger("sync.consumer");
  return instance;
}

}  // namespace

SiemLogConsumer::SiemLogConsumer(std::shared_ptr<siem::LogBatchSender> sender)
    : sender_(std::move(sender)) {}

asio::awaitable<void> SiemLogConsumer::prepare_log_batch(const LogBatch& batch) {
  co_await sender_->prepare_log_batch(batch);
}

asio::awaitable<void> SiemLogConsumer::consume_log_batch(const LogBatch& batch) {
  co_await sender_->send_log_batch(batch);
  consumer_logger().info("Consumed Quvela log batch: job_id={} endpoint_type={} records={}",
                         batch.job_id(), config::to_text(batch.endpoint_type()),
                         batch.records_count());
}

CheckpointingLogConsumer::CheckpointingLogConsumer(
    std::shared_ptr<LogBatchConsumer> inner_consumer,
    std::shared_ptr<checkpoint::CheckpointCursorUpdater> checkpoint_cursor_updater)
    : inner_(std::move(inner_consumer)), updater_(std::move(checkpoint_cursor_updater)) {}

asio::awaitable<void> CheckpointingLogConsumer::prepare_log_batch(const LogBatch& batch) {
  co_await inner_->prepare_log_batch(batch);
}

asio::awaitable<void> CheckpointingLogConsumer::consume_log_batch(const LogBatch& batch) {
  // A throw here leaves before the cursor is looked at, so the checkpoint does not move past
  // records that were not delivered.
  co_await inner_->consume_log_batch(batch);
  const std::optional<std::string>& cursor = batch.checkpoint_cursor();
  if (!cursor) co_return;

  // The save cannot be cancelled: a cancelled wait stops waiting, and the
  // save stays pending until wait_for_pending_save() has seen it end.
  auto save_cursor = [](std::shared_ptr<checkpoint::CheckpointCursorUpdater> updater,
                        config::QuvelaEndpointTypeConfig endpoint_type,
                        std::string saved_cursor) -> asio::awaitable<void> {
    // The parameters are taken by value and live in this coroutine's own frame, so a save that
    // outlasts the wait does not depend on the batch or on this consumer.
    co_await updater->update_endpoint_cursor(endpoint_type, std::move(saved_cursor));
  };
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto save =
      utils::PoolWork<void>::spawn(loop, save_cursor(updater_, batch.endpoint_type(), *cursor));
  // Kept before the wait starts: the cancelled path below throws past the reset, and that leaves
  // the handle for wait_for_pending_save().
  pending_save_ = save;
  const bool saved = co_await save->wait();
  if (!saved) utils::throw_cancelled();
  // The save has ended, so the member is cleared before take() can throw its failure; a failed
  // save is then not left behind as a pending one.
  pending_save_.reset();
  save->take();
  consumer_logger().info("Saved Quvela log checkpoint: job_id={} endpoint_type={}", batch.job_id(),
                         config::to_text(batch.endpoint_type()));
}

asio::awaitable<void> CheckpointingLogConsumer::wait_for_pending_save() {
  // Moving the handle out leaves the member null, so a second call finds nothing to wait for.
  const std::shared_ptr<utils::PoolWork<void>> save = std::move(pending_save_);
  // Without a save, ended starts as true and the loop does not run. A wait that returns false
  // stopped before the save did, so it is repeated.
  for (bool ended = !save; !ended;) ended = co_await save->wait();
}

std::shared_ptr<SiemLogConsumer> create_siem_consumer(
    const config::TargetConfig& target, asio::any_io_executor format_executor,
    std::shared_ptr<siem::SenderStatistics> statistics) {
  return std::make_shared<SiemLogConsumer>(siem::make_sender(
      target,
      {.format_executor = std::move(format_executor), .statistics = std::move(statistics)}));
}

std::shared_ptr<SiemLogConsumer> create_siem_consumer(
    const config::SyncJobsConfig& job, asio::any_io_executor format_executor,
    std::shared_ptr<siem::SenderStatistics> statistics) {
  return std::make_shared<SiemLogConsumer>(siem::make_job_sender(
      job, {.format_executor = std::move(format_executor), .statistics = std::move(statistics)}));
}

}  // namespace qls::sync
