/*
 * Batches are pulled one at a time: each call to next() reads pages until one has records or the
 * endpoints run out. The producer holds what lasts across cycles, while the stream it makes for
 * each cycle holds the position: the endpoint index, the open page iterator and the first
 * oversized-response failure. A caller reads until next() returns absent and then asks
 * deferred_failure() whether an endpoint was cut short.
 */
#include "sync/log_producer.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api_client/log_query.hpp"
#include "checkpoint/checkpoint_manager.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/logger.hpp"

namespace qls::sync {

namespace {

namespace asio = boost::asio;

const utils::Logger& producer_logger() {
  static const utils::Logger instance = utils::get_logger("sync.producer");
  return instance;
}

class QuvelaLogBatchStream final : public LogBatchStream {
 public:
  QuvelaLogBatchStream(const config::SyncJobsConfig& job, api_client::LogPageSource& page_source,
                       std::shared_ptr<const checkpoint::CheckpointCursorProvider> cursor_provider,
                       const EndpointStartTimes& start_times)
      : job_(job),
        page_source_(page_source),
        cursor_provider_(std::move(cursor_provider)),
        start_times_(start_times) {}

  asio::awaitable<std::optional<LogBatch>> next() override {
    while (endpoint_index_ < job_.quvela_endpoints.size()) {
      const config::QuvelaEndpointsConfig& endpoint = job_.quvela_endpoints[endpoint_index_];
      // The iterator survives between calls, so the next call goes on with the same endpoint. The
      // query is built once per endpoint, and a cursor saved while its pages are being read does
      // not change it.
      if (!pages_) pages_ = page_source_.iter_log_pages(build_query(endpoint));
      std::optional<api_client::LogPage> page;
      bool skipped = false;
      try {
        page = co_await pages_->next();
      } catch (const exceptions::QuvelaApiResponseTooLargeError& error) {
        // One endpoint's oversized answer does not hold back the others; the
        // cycle still fails with it at the end.
        producer_logger().log_error(
            utils::LogLevel::ERROR,
            fmt::format("Skipping Quvela endpoint after invalid response: job_id={} "
                        "endpoint_type={} error={}",
                        job_.id, config::to_text(endpoint.type), error.what()),
            std::current_exception(), false);
        // The first failure is the one kept. With endpoints A, B and C, if B's second page is too
        // large, B's first batch has already gone out, C is still read, and the failure is
        // reported after the end.
        if (!deferred_failure_) deferred_failure_ = std::current_exception();
        skipped = true;
      }
      // The end of an endpoint and a skipped one take the same path. Without the reset, the old
      // iterator would go on delivering pages under the next endpoint's type.
      if (!page || skipped) {
        pages_.reset();
        ++endpoint_index_;
        continue;
      }
      // An empty page does not end the endpoint: index and iterator stay as they are and the loop
      // asks for the following page. The empty page's cursor is not handed on, since no batch
      // carries it.
      if (page->records_count() == 0) continue;
      // The page's response is immutable, so the batch can share its records.
      LogBatch batch = LogBatch::from_shared_records(job_.id, endpoint.type, page->shared_records(),
                                                     page->next_cursor());
      producer_logger().info("Produced Quvela log batch: job_id={} endpoint_type={} records={}",
                             job_.id, config::to_text(endpoint.type), batch.records_count());
      co_return std::optional<LogBatch>(std::move(batch));
    }
    co_return std::nullopt;
  }

  std::exception_ptr deferred_failure() const noexcept override { return deferred_failure_; }

 private:
  api_client::LogQuery build_query(const config::QuvelaEndpointsConfig& endpoint) const {
    std::optional<std::string> cursor = cursor_provider_->get_endpoint_cursor(endpoint.type);
    // With a cursor both time bounds are passed as absent, so neither from_datetime nor a
    // replacement start time reaches the query.
    if (cursor)
      return api_client::LogQuery::from_endpoint_config(endpoint, job_.per_page, std::nullopt,
                                                        std::nullopt, std::move(cursor));
    const auto start = start_times_.find(endpoint.type);
    return api_client::LogQuery::from_endpoint_config(
        endpoint, job_.per_page, start != start_times_.end() ? start->second : job_.from_datetime);
  }

  const config::SyncJobsConfig& job_;
  api_client::LogPageSource& page_source_;
  std::shared_ptr<const checkpoint::CheckpointCursorProvider> cursor_provider_;
  // Refers to the producer's own map rather than a copy, which is one reason the producer must
  // outlive the stream.
  const EndpointStartTimes& start_times_;
  std::size_t endpoint_index_ = 0;
  std::unique_ptr<api_client::LogPageIterator> pages_;
  std::exception_ptr deferred_failure_;
};

}  // namespace

QuvelaLogProducer::QuvelaLogProducer(
    api_client::LogPageSource& page_source,
    std::shared_ptr<const checkpoint::CheckpointCursorProvider> checkpoint_cursor_provider,
    EndpointStartTimes start_times)
    : page_source_(page_source),
      cursor_provider_(std::move(checkpoint_cursor_provider)),
      start_times_(std::move(start_times)) {
  // Replacing a null provider here lets build_query() use the pointer without a check.
  if (!cursor_provider_)
    cursor_provider_ = std::make_shared<checkpoint::InMemoryCheckpointManager>();
}

std::unique_ptr<LogBatchStream> QuvelaLogProducer::iter_log_batches(
    const config::SyncJobsConfig& job) {
  return std::make_unique<QuvelaLogBatchStream>(job, page_source_, cursor_provider_, start_times_);
}

}  // namespace qls::sync
