// Delivers the records of one LogBatch to a TCP or TLS target: the batch's
// lines (siem/format's BatchFormatter, framed as the target says) are
// formatted first, then written over one new connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "config/model/config.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/format_ahead.hpp"
#include "siem/log_batch.hpp"
#include "siem/log_batch_sender.hpp"
#include "siem/tcp/tcp_line_transport.hpp"

namespace qls::siem {

class TcpLogSender final : public LogBatchSender {
 public:
  // Throws std::invalid_argument for a time-out not above zero.
  TcpLogSender(const config::TargetConfig& target, BatchFormatter formatter,
               ConnectionFactory connection_factory = {},
               double connection_timeout_seconds = DEFAULT_CONNECTION_TIMEOUT_SECONDS,
               double write_stall_timeout_seconds = DEFAULT_WRITE_STALL_TIMEOUT_SECONDS,
               double close_timeout_seconds = DEFAULT_CLOSE_TIMEOUT_SECONDS);
  TcpLogSender(const TcpLogSender&) = delete;
  TcpLogSender& operator=(const TcpLogSender&) = delete;

  double connection_timeout_seconds() const noexcept {
    return transport_.connection_timeout_seconds();
  }
  const std::string& hostname() const noexcept { return formatter_.hostname(); }
  const BatchFormatter& formatter() const noexcept { return formatter_; }
  const config::TargetConfig& target() const noexcept { return target_; }

  // Where batches are formatted (see FormatAhead::set_executor).
  void set_format_executor(boost::asio::any_io_executor executor) {
    ahead_.set_executor(std::move(executor));
  }

  // Formats every record in batch order (the first failure throws before any
  // connection is opened), sends the lines, then logs "Sent SIEM log payloads
  // to target: ..." unless the batch was empty.
  // Uses the lines prepare_log_batch formatted for this batch, if any.
  boost::asio::awaitable<void> send_log_batch(const LogBatch& batch) override;
  // Formats the batch and keeps the lines, or the formatting failure, for its
  // send; replaces what an earlier call kept.
  boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override {
    return ahead_.prepare(batch);
  }
  std::uint64_t sent_bytes() const noexcept override { return sent_bytes_; }
  // Connects (for TLS: the handshake and the certificate checks included)
  // and closes in order, sending nothing; see TcpLineTransport::probe.
  boost::asio::awaitable<void> probe() override { return transport_.probe(); }
  // The framed lines, as one connection carries them.
  std::vector<std::string> render_log_batch(const LogBatch& batch) const override {
    return {formatter_.format_batch(batch).text};
  }

 private:
  config::TargetConfig target_;
  BatchFormatter formatter_;
  FormatAhead ahead_{formatter_};
  TcpLineTransport transport_;
  std::uint64_t sent_bytes_ = 0;
};

// The TCP and TLS targets' sender: checks the target's protocol
// ("Unsupported SIEM target protocol: {p}."), picks the payload formatter
// from its format and the envelope formatter from its envelope, reads the
// host name once (from the provider, else the system) and, for TLS, the
// target's TLS settings. Throws exceptions::SiemDeliveryError or
// std::invalid_argument (time-outs).
std::unique_ptr<TcpLogSender> create_log_sender(
    const config::TargetConfig& target, ConnectionFactory connection_factory = {},
    double connection_timeout_seconds = DEFAULT_CONNECTION_TIMEOUT_SECONDS,
    const HostnameProvider& hostname_provider = {},
    double write_stall_timeout_seconds = DEFAULT_WRITE_STALL_TIMEOUT_SECONDS,
    double close_timeout_seconds = DEFAULT_CLOSE_TIMEOUT_SECONDS);

}  // namespace qls::siem
