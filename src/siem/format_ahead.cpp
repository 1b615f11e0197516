/*
 * Formats a batch early and hands it over on request: prepare stores the outcome, lines or
 * exception, in a single slot, and take empties that slot, using its content only when it was made
 * for the same batch.
 */
#include "siem/format_ahead.hpp"

#include "utils/offload.hpp"

namespace qls::siem {

boost::asio::awaitable<void> FormatAhead::prepare(const LogBatch& batch) {
  prepared_.reset();
  auto work = [&] {
    Prepared prepared{batch, {}, nullptr};
    try {
      prepared.formatted = format_(batch);
    } catch (...) {
      prepared.error = std::current_exception();
    }
    return prepared;
  };
  // (GCC 12 mishandles a co_await inside a conditional expression: the
  // result's temporary is destroyed twice. Plain statements here.)
  if (executor_)
    prepared_.emplace(co_await utils::run_on(executor_, work));
  else
    prepared_.emplace(work());
}

boost::asio::awaitable<FormattedBatch> FormatAhead::take(const LogBatch& batch) {
  if (prepared_ && prepared_->batch.is_same_batch(batch)) {
    Prepared prepared = std::move(*prepared_);
    // Emptied before the rethrow, so taking a failed batch again formats it anew instead of
    // repeating the stored failure.
    prepared_.reset();
    if (prepared.error) std::rethrow_exception(prepared.error);
    co_return std::move(prepared.formatted);
  }
  prepared_.reset();
  FormattedBatch formatted;
  if (executor_)
    formatted = co_await utils::run_on(executor_, [&] { return format_(batch); });
  else
    formatted = format_(batch);
  co_return formatted;
}

}  // namespace qls::siem
