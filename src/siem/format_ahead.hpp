// Formatting a batch ahead of its send: while batch k is sent and its cursor
// saved, batch k+1 is formatted (on a worker pool when one is given), and its
// send takes the lines made for it. Shared by the senders that format on the
// loop's side (with a BatchFormatter, or a protocol's own body formatter).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "siem/format/batch_formatter.hpp"
#include "siem/log_batch.hpp"

namespace qls::siem {

class FormatAhead {
 public:
  // What formats a batch: the lines, or exceptions::SiemDeliveryError.
  using Format = std::function<FormattedBatch(const LogBatch&)>;

  // Formats with `formatter`, which must outlive this object.
  explicit FormatAhead(const BatchFormatter& formatter)
      : format_([&formatter](const LogBatch& batch) { return formatter.format_batch(batch); }) {}
  // Formats with `format`, whose state must outlive this object.
  explicit FormatAhead(Format format) : format_(std::move(format)) {}

  // Where batches are formatted: on a worker pool, so that the loop goes on
  // fetching and sending meanwhile (formatting a page takes milliseconds), or,
  // when empty (the default), on the loop itself.
  void set_executor(boost::asio::any_io_executor executor) { executor_ = std::move(executor); }

  // Formats `batch` and keeps the lines, or the formatting failure, for
  // take(); replaces what an earlier call kept. Only the cancellation passes
  // out.
  boost::asio::awaitable<void> prepare(const LogBatch& batch);
  // The lines of `batch`: those prepare() made for this very batch, else
  // formatted now. Throws the formatting failure
  // (exceptions::SiemDeliveryError).
  boost::asio::awaitable<FormattedBatch> take(const LogBatch& batch);

 private:
  Format format_;
  boost::asio::any_io_executor executor_;
  // What prepare made, with the batch it is for (whose records it thereby
  // keeps, so that they cannot be mistaken for another batch's).
  struct Prepared {
    LogBatch batch;
    FormattedBatch formatted;
    std::exception_ptr error;
  };
  std::optional<Prepared> prepared_;
};

}  // namespace qls::siem
