// Delivers batches to an HTTP target: Splunk's HTTP Event Collector (with
// indexer acknowledgement when asked), Elasticsearch's bulk API (documents
// whose ids come from the records, so that a resent batch creates nothing
// twice), or NDJSON to any endpoint. A batch counts as delivered only when the
// receiver has taken every request of it (and, for HEC with acknowledgement,
// acknowledged every one).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/model/config.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/format_ahead.hpp"
#include "siem/http/http_bodies.hpp"
#include "siem/http/http_requests.hpp"
#include "siem/log_batch.hpp"
#include "siem/log_batch_sender.hpp"
#include "siem/sender_statistics.hpp"

namespace qls::siem {

// A random version-4 UUID in its text form ("0f8fad5b-d9cb-469f-a165-70867728950e").
std::string random_uuid();

// Where a batch's units are cut into requests: the index one past the last
// unit of each request, in order. Units are taken whole, as many as fit in
// `max_bytes`; a unit larger than that goes alone.
std::vector<std::size_t> request_cuts(const std::vector<std::size_t>& unit_ends,
                                      std::size_t max_bytes);

class HttpLogSender final : public LogBatchSender {
 public:
  // For a target whose settings are HttpTargetSettings; `hostname` goes into
  // HEC events and syslog envelopes; `statistics` (may be null) counts the
  // requests; `first_retry_delay` is the back-off's first wait (doubling for
  // each further attempt). Makes the job's HEC channel. Throws as
  // HttpBodyFormatter does.
  HttpLogSender(const config::TargetConfig& target, std::string hostname,
                std::shared_ptr<SenderStatistics> statistics = nullptr,
                std::chrono::milliseconds first_retry_delay = FIRST_RETRY_DELAY);
  HttpLogSender(const HttpLogSender&) = delete;
  HttpLogSender& operator=(const HttpLogSender&) = delete;

  // Where batches are formatted (see FormatAhead::set_executor).
  void set_format_executor(boost::asio::any_io_executor executor) {
    ahead_.set_executor(std::move(executor));
  }
  // The HEC channel of this sender (X-Splunk-Request-Channel).
  const std::string& channel() const noexcept { return channel_; }

  // Sends the batch as requests of at most max_request_bytes in order, then
  // (HEC with acknowledgement) waits for every acknowledgement; logs "Sent
  // SIEM log payloads to target: ..." unless the batch was empty. Throws
  // exceptions::SiemDeliveryError "Failed to send {payloads} to SIEM target
  // {host}:{port}. {why}" with the transport failure as its cause, if any.
  boost::asio::awaitable<void> send_log_batch(const LogBatch& batch) override;
  boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override {
    return ahead_.prepare(batch);
  }
  std::uint64_t sent_bytes() const noexcept override { return sent_bytes_; }
  // splunk_hec: GET {url}/services/collector/health; elasticsearch: GET
  // {url}/ with the token; ndjson: the connection and TLS handshake only.
  // Throws exceptions::SiemDeliveryError "Failed to connect to SIEM target
  // {host}:{port}. {why}".
  boost::asio::awaitable<void> probe() override;
  // The body of each request the batch's send makes first, in order.
  std::vector<std::string> render_log_batch(const LogBatch& batch) const override;

 private:
  struct Piece;
  boost::asio::awaitable<std::optional<std::uint64_t>> send_hec(std::string_view body);
  boost::asio::awaitable<void> send_bulk(const FormattedBatch& batch, std::size_t first,
                                         std::size_t last);
  boost::asio::awaitable<void> send_ndjson(std::string_view body);
  boost::asio::awaitable<void> wait_for_acks(std::vector<std::uint64_t> ids);
  net::http::HeaderList headers(std::string_view content_type) const;

  const config::TargetConfig target_;
  const config::HttpTargetSettings& settings_;
  HttpBodyFormatter formatter_;
  FormatAhead ahead_;
  HttpRequests requests_;
  std::shared_ptr<SenderStatistics> statistics_;
  const std::string channel_;
  std::uint64_t sent_bytes_ = 0;
};

}  // namespace qls::siem
