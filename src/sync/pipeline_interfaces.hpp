// The two ends of a sync job's batch queue. The job runner knows the producer
// and the consumer only through these seams; one producer and one consumer
// object serve every cycle of a job, so implementations may keep state
// between cycles.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "config/model/config.hpp"
#include "siem/log_batch.hpp"

namespace qls::sync {

// The batch that travels the queue is the one the SIEM sender takes.
using siem::LogBatch;

// The batches of one cycle, produced one at a time as the caller asks.
class LogBatchStream {
 public:
  virtual ~LogBatchStream() = default;

  // The next batch, or absent once the cycle has nothing more to read.
  // Throws the failure that ended reading; the stream is over then.
  virtual boost::asio::awaitable<std::optional<LogBatch>> next() = 0;

  // Once next() returned absent: a failure that cut part of the cycle short
  // while the rest went on (null when none). The cycle fails with it after
  // every batch before it was consumed.
  virtual std::exception_ptr deferred_failure() const noexcept { return nullptr; }
};

class LogBatchProducer {
 public:
  virtual ~LogBatchProducer() = default;

  // The batches of one cycle of `job`; nothing is read until the first
  // next(). The job and this producer must outlive the stream.
  virtual std::unique_ptr<LogBatchStream> iter_log_batches(const config::SyncJobsConfig& job) = 0;
};

class LogBatchConsumer {
 public:
  virtual ~LogBatchConsumer() = default;

  // Returns once the batch has been dealt with completely; throws when that
  // failed. The caller keeps `batch` alive until the call has ended and hands
  // over the next batch only then.
  virtual boost::asio::awaitable<void> consume_log_batch(const LogBatch& batch) = 0;
  // Work on `batch` that may run ahead, while the batch before it is still
  // being consumed (formatting its lines): it sends, saves and logs nothing,
  // and keeps a failure for consume_log_batch of the same batch to throw. Only
  // the cancellation passes out. By default nothing.
  virtual boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) {
    (void)batch;
    co_return;
  }
  // Bytes this consumer has written to its target so far (for statistics; 0
  // when it does not count).
  virtual std::uint64_t sent_bytes() const noexcept { return 0; }
};

}  // namespace qls::sync
