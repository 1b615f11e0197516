// Delivers the records of one LogBatch to a sync job's SIEM target: every
// record becomes one payload in its envelope, framed as the target says
// (ended by a line feed, or preceded by its length in bytes and a space); the
// whole batch is formatted first, then written over one new TCP connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config.hpp"
#include "siem/format/payload_formatter.hpp"
#include "siem/format/syslog_envelope.hpp"
#include "siem/log_batch.hpp"
#include "siem/tcp/tcp_line_transport.hpp"

namespace qls::siem {

// Returns the host name to put into syslog headers.
using HostnameProvider = std::function<std::string()>;

// The local machine's host name as the operating system reports it (no DNS
// lookup); empty when it cannot be read (the envelope then writes "-").
std::string system_hostname();

// Delivers batches; the seam the sync engine's consumer sends through.
class LogBatchSender {
 public:
  virtual ~LogBatchSender() = default;
  // Returns once the receiver has taken every line of the batch (for TCP:
  // acknowledged every byte and not refused the connection afterwards);
  // throws exceptions::SiemDeliveryError on a failure it reports.
  virtual boost::asio::awaitable<void> send_log_batch(const LogBatch& batch) = 0;
  // Work for `batch` that may run before its send, while an earlier batch is
  // sent: sends and logs nothing, and keeps a failure for send_log_batch of
  // the same batch to throw. Only the cancellation passes out. By default
  // nothing.
  virtual boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) {
    (void)batch;
    co_return;
  }
  // Bytes written to the target by every successful send so far, line ends
  // included (for statistics; 0 when the sender does not count).
  virtual std::uint64_t sent_bytes() const noexcept { return 0; }
  // Opens a connection to the receiver as a send would and closes it in order
  // without sending a record (a connection check); throws
  // exceptions::SiemDeliveryError on a failure a send would report. Does
  // nothing for senders without connections.
  virtual boost::asio::awaitable<void> probe() { co_return; }
};

class TcpLogSender final : public LogBatchSender {
 public:
  // Reads the host name once (from the provider, else the system). Throws
  // std::invalid_argument for a time-out not above zero.
  TcpLogSender(const config::TargetConfig& target,
               std::unique_ptr<PayloadFormatter> payload_formatter,
               std::unique_ptr<EnvelopeFormatter> envelope_formatter,
               ConnectionFactory connection_factory = {},
               double connection_timeout_seconds = DEFAULT_CONNECTION_TIMEOUT_SECONDS,
               const HostnameProvider& hostname_provider = {},
               double write_stall_timeout_seconds = DEFAULT_WRITE_STALL_TIMEOUT_SECONDS,
               double close_timeout_seconds = DEFAULT_CLOSE_TIMEOUT_SECONDS);

  double connection_timeout_seconds() const noexcept {
    return transport_.connection_timeout_seconds();
  }
  const std::string& hostname() const noexcept { return hostname_; }

  // Where batches are formatted: on a worker pool, so that the loop goes on
  // fetching and sending meanwhile (formatting a page takes milliseconds), or,
  // when empty (the default), on the loop itself.
  void set_format_executor(boost::asio::any_io_executor executor) {
    format_executor_ = std::move(executor);
  }
  const config::TargetConfig& target() const noexcept { return target_; }

  // Formats every record in batch order (the first failure throws before any
  // connection is opened), sends the lines, then logs "Sent SIEM log payloads
  // to target: ..." unless the batch was empty.
  // Uses the lines prepare_log_batch formatted for this batch, if any.
  boost::asio::awaitable<void> send_log_batch(const LogBatch& batch) override;
  // Formats the batch (on the format executor when set) and keeps the lines,
  // or the formatting failure, for its send; replaces what an earlier call
  // kept.
  boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override;
  std::uint64_t sent_bytes() const noexcept override { return sent_bytes_; }
  // Connects (for TLS: the handshake and the certificate checks included)
  // and closes in order, sending nothing; see TcpLineTransport::probe.
  boost::asio::awaitable<void> probe() override { return transport_.probe(); }

  // The lines of a batch as they go on the wire, each framed (ending in "\n",
  // or preceded by its length and a space), one after another in one buffer. Throws
  // exceptions::SiemDeliveryError for the first record that cannot be formatted.
  struct FormattedBatch {
    std::string text;
    std::vector<std::size_t> line_ends;  // offset just past each framed line
    // Views of the lines, valid while `text` is neither changed nor moved.
    std::vector<std::string_view> lines() const;
  };
  FormattedBatch format_batch(const LogBatch& batch) const;
  // Appends the framed line of one record to `out`.
  void format_record(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                     const utils::json::Value& record) const;

 private:
  // The envelope fields shared by every record of a batch.
  EnvelopeMetadata batch_metadata(config::QuvelaEndpointTypeConfig endpoint_type) const;
  // Formats the payload into `payload` (working space), then appends the line
  // to `out`; sets the per-record fields of `metadata`.
  // `tail` is the envelope's header_tail(metadata).
  void append_line(std::string& out, std::string& payload, EnvelopeMetadata& metadata,
                   std::string_view tail, config::QuvelaEndpointTypeConfig endpoint_type,
                   const utils::json::RecordView& record) const;
  // The envelope around a payload already in `payload`, framed.
  void append_envelope(std::string& out, const std::string& payload,
                       const EnvelopeMetadata& metadata, std::string_view tail) const;
  // Frames the message that begins at `start` and runs to the end of `out`.
  void end_line(std::string& out, std::size_t start) const;

  config::TargetConfig target_;
  std::unique_ptr<PayloadFormatter> payload_formatter_;
  std::unique_ptr<EnvelopeFormatter> envelope_formatter_;
  std::string hostname_;
  TcpLineTransport transport_;
  boost::asio::any_io_executor format_executor_;
  // What prepare_log_batch made, with the batch it is for (whose records it
  // thereby keeps, so that they cannot be mistaken for another batch's).
  struct Prepared {
    LogBatch batch;
    FormattedBatch formatted;
    std::exception_ptr error;
  };
  std::optional<Prepared> prepared_;
  std::uint64_t sent_bytes_ = 0;
};

// Checks the target's protocol ("Unsupported SIEM target protocol: {p}."),
// picks the payload formatter from its format and the envelope formatter from
// its envelope, and builds the sender. Throws exceptions::SiemDeliveryError or
// std::invalid_argument (time-outs).
std::unique_ptr<TcpLogSender> create_log_sender(
    const config::TargetConfig& target, ConnectionFactory connection_factory = {},
    double connection_timeout_seconds = DEFAULT_CONNECTION_TIMEOUT_SECONDS,
    const HostnameProvider& hostname_provider = {},
    double write_stall_timeout_seconds = DEFAULT_WRITE_STALL_TIMEOUT_SECONDS,
    double close_timeout_seconds = DEFAULT_CLOSE_TIMEOUT_SECONDS);

// The formatters that the configuration's values name.
std::unique_ptr<PayloadFormatter> make_payload_formatter(config::TargetFormat format);

// Logs a delivered batch to `logger_name` at INFO: "Sent SIEM log payloads to
// target: hostname={} port={} format={} envelope={} payloads={} bytes={}".
void log_payloads_sent(std::string_view logger_name, const config::TargetConfig& target,
                       std::size_t payloads, std::size_t bytes);
std::unique_ptr<EnvelopeFormatter> make_envelope_formatter(config::TargetEnvelope envelope);

}  // namespace qls::siem
