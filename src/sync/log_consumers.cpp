#include "sync/log_consumers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "siem/relp_log_sender.hpp"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"

namespace qls::sync {

namespace {

namespace asio = boost::asio;

const utils::Logger& logger() {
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
  logger().info("Consumed Quvela log batch: job_id={} endpoint_type={} records={}", batch.job_id(),
                config::to_text(batch.endpoint_type()), batch.records_count());
}

// A save handed to the worker. Shared with the worker, so an abandoned wait
// leaves nothing dangling. Only the loop thread touches its fields; the
// worker posts its outcome there and wakes the waiter by cancelling the timer.
struct CheckpointingLogConsumer::PendingSave {
  explicit PendingSave(const asio::any_io_executor& loop_executor)
      : wake(loop_executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool done = false;
  std::exception_ptr error;
};

CheckpointingLogConsumer::CheckpointingLogConsumer(
    std::shared_ptr<LogBatchConsumer> inner_consumer,
    std::shared_ptr<checkpoint::CheckpointCursorUpdater> checkpoint_cursor_updater,
    asio::any_io_executor save_executor)
    : inner_(std::move(inner_consumer)),
      updater_(std::move(checkpoint_cursor_updater)),
      save_executor_(std::move(save_executor)) {}

asio::awaitable<void> CheckpointingLogConsumer::prepare_log_batch(const LogBatch& batch) {
  co_await inner_->prepare_log_batch(batch);
}

asio::awaitable<void> CheckpointingLogConsumer::consume_log_batch(const LogBatch& batch) {
  co_await inner_->consume_log_batch(batch);
  const std::optional<std::string>& cursor = batch.checkpoint_cursor();
  if (!cursor) co_return;

  // The save cannot be cancelled: a cancelled wait stops waiting, and the
  // save stays pending until wait_for_pending_save() has seen it end.
  auto save = std::make_shared<PendingSave>(co_await asio::this_coro::executor);
  pending_save_ = save;
  asio::post(save_executor_, [save, updater = updater_, endpoint_type = batch.endpoint_type(),
                              cursor = *cursor]() mutable {
    std::exception_ptr error;
    try {
      updater->update_endpoint_cursor(endpoint_type, cursor);
    } catch (...) {
      error = std::current_exception();
    }
    // The handler takes the worker's reference: the last one must be dropped
    // on the loop thread, never here after the loop may have gone.
    const asio::any_io_executor loop_executor = save->wake.get_executor();
    asio::post(loop_executor, [save = std::move(save), error] {
      save->done = true;
      save->error = error;
      save->wake.cancel();
    });
  });

  while (!save->done) {
    co_await save->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!save->done && utils::is_cancelled(co_await asio::this_coro::cancellation_state))
      utils::throw_cancelled();
  }
  pending_save_.reset();
  if (save->error) std::rethrow_exception(save->error);
  logger().info("Saved Quvela log checkpoint: job_id={} endpoint_type={}", batch.job_id(),
                config::to_text(batch.endpoint_type()));
}

asio::awaitable<void> CheckpointingLogConsumer::wait_for_pending_save() {
  std::shared_ptr<PendingSave> save = std::move(pending_save_);
  while (save && !save->done) co_await save->wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::shared_ptr<SiemLogConsumer> create_siem_consumer(const config::TargetConfig& target,
                                                      siem::ConnectionFactory connection_factory,
                                                      asio::any_io_executor format_executor) {
  // A RELP session runs on the sender's own thread, formatting included.
  if (target.protocol == config::ServerProtocol::RELP)
    return std::make_shared<SiemLogConsumer>(std::make_shared<siem::RelpLogSender>(target));
  auto sender = siem::create_log_sender(target, std::move(connection_factory));
  if (format_executor) sender->set_format_executor(std::move(format_executor));
  return std::make_shared<SiemLogConsumer>(std::move(sender));
}

}  // namespace qls::sync
