/*
 * Sends a batch through all targets' senders at once and folds the separate outcomes into one.
 * send_log_batch starts a coroutine for each target, waits for them all, reports each outcome to
 * the statistics and throws one error naming the targets that failed. Preparation and probing
 * visit the targets one after another instead. The target list must not be empty, because
 * sent_bytes reads its first entry.
 */
#include "siem/fan_out_sender.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exceptions/exceptions.hpp"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"

namespace qls::siem {

namespace {

namespace asio = boost::asio;

const utils::Logger& logger() {
  static const utils::Logger instance = utils::get_logger("siem.fan_out_sender");
  return instance;
}

}  // namespace

FanOutSender::FanOutSender(std::vector<Target> targets,
                           std::shared_ptr<SenderStatistics> statistics)
    : targets_(std::move(targets)), statistics_(std::move(statistics)) {}

asio::awaitable<void> FanOutSender::send_log_batch(const LogBatch& batch) {
  auto executor = co_await asio::this_coro::executor;
  // decltype only names the operation's type and starts no send; the operations share that type,
  // so a vector can hold them.
  std::vector<std::uint64_t> bytes_before;
  using Send = decltype(asio::co_spawn(executor, targets_.front().sender->send_log_batch(batch),
                                       asio::deferred));
  std::vector<Send> sends;
  for (const Target& target : targets_) {
    // The deferred sends start only when the group is launched below, so these totals are read
    // before any of them runs.
    bytes_before.push_back(target.sender->sent_bytes());
    sends.push_back(asio::co_spawn(executor, target.sender->send_log_batch(batch), asio::deferred));
  }
  // Every send runs to its end, whatever the others do; a cancellation of
  // this wait cancels them all.
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(sends))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Checked before the loop, so that a cancelled batch is neither counted nor logged as a failure
  // of its targets.
  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();

  std::vector<std::string> failed;
  std::exception_ptr first_failure;
  // failures is in the order of sends, and so of targets_, whichever send finished first; that
  // order of completion is in order.
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const Target& target = targets_[i];
    // The senders keep running totals: 1000 before and 1600 after means 600 for this batch. This
    // holds only while no other send uses the same sender.
    const std::uint64_t bytes = target.sender->sent_bytes() - bytes_before[i];
    if (statistics_) statistics_->target_batch_ended(target.name, !failures[i], bytes);
    if (!failures[i]) continue;
    // A cancellation passes on unchanged instead of being wrapped as a delivery error.
    if (utils::is_cancellation(failures[i])) std::rethrow_exception(failures[i]);
    logger().log_error(
        utils::LogLevel::WARNING,
        fmt::format("SIEM target failed a batch: job_id={} endpoint_type={} target={} "
                    "error_type={} error={}",
                    batch.job_id(), config::to_text(batch.endpoint_type()), target.name,
                    exceptions::error_type_name(failures[i]),
                    exceptions::error_message(failures[i])),
        failures[i], logger().is_debug_enabled());
    failed.push_back(target.name);
    // First means first in target order, not first in time.
    if (!first_failure) first_failure = failures[i];
  }
  if (!failed.empty())
    throw exceptions::SiemDeliveryError(
        fmt::format("Failed to send the batch to {} of {} SIEM targets: {}.", failed.size(),
                    targets_.size(), fmt::join(failed, ",")),
        first_failure);
}

asio::awaitable<void> FanOutSender::prepare_log_batch(const LogBatch& batch) {
  // An exception ends the loop, leaving later targets unprepared.
  for (const Target& target : targets_) co_await target.sender->prepare_log_batch(batch);
}

std::uint64_t FanOutSender::sent_bytes() const noexcept {
  return targets_.front().sender->sent_bytes();
}

asio::awaitable<void> FanOutSender::probe() {
  for (const Target& target : targets_) co_await target.sender->probe();
}

}  // namespace qls::siem
