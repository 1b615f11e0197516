// Delivers the records of one LogBatch to a RELP receiver: every record
// becomes the line the TCP target would send (payload in its envelope),
// without a line end, sent as one RELP `syslog` command; the batch counts as
// sent only once the receiver has answered every command with success. One
// session is kept from batch to batch; a session that fails is dropped, and
// the next batch opens a new one.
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
#include "siem/relp/relp_session.hpp"

namespace qls::siem {

class RelpLogSender final : public LogBatchSender {
 public:
  // Reads the host name once (from the provider, else the system). Throws
  // exceptions::SiemDeliveryError when the target's protocol is not RELP or
  // its format or envelope is unknown, std::invalid_argument for a time-out
  // not above zero.
  explicit RelpLogSender(const config::TargetConfig& target,
                         const HostnameProvider& hostname_provider = {},
                         double connection_timeout_seconds = DEFAULT_CONNECTION_TIMEOUT_SECONDS,
                         double session_timeout_seconds = DEFAULT_WRITE_STALL_TIMEOUT_SECONDS);
  ~RelpLogSender() override;
  RelpLogSender(const RelpLogSender&) = delete;
  RelpLogSender& operator=(const RelpLogSender&) = delete;

  const config::TargetConfig& target() const noexcept { return target_; }
  const RelpSessionSettings& session_settings() const noexcept { return session_settings_; }
  // Where batches are formatted (see FormatAhead::set_executor).
  void set_format_executor(boost::asio::any_io_executor executor) {
    ahead_.set_executor(std::move(executor));
  }

  // Formats every record in batch order (the first failure throws before any
  // session is opened), sends them over the kept session (opening one when
  // there is none, or when the receiver has closed or spoken on the kept one
  // since) and returns once every one was acknowledged; then logs "Sent SIEM
  // log payloads to target: ..." unless the batch was empty (no session then).
  // Throws exceptions::SiemDeliveryError "Failed to send {payloads} to SIEM
  // target {hostname}:{port}." with the session's failure as its cause, and
  // drops that session. A cancellation drops the session and propagates.
  boost::asio::awaitable<void> send_log_batch(const LogBatch& batch) override;
  boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override {
    return ahead_.prepare(batch);
  }
  // Opens a RELP session and closes it in order without sending a record.
  // Throws exceptions::SiemDeliveryError "Failed to connect to SIEM target
  // {hostname}:{port}." with the session's failure as its cause.
  boost::asio::awaitable<void> probe() override;
  // The `syslog` command frames of the batch's messages as a new session
  // writes them: numbered from 2, the opening being 1.
  std::vector<std::string> render_log_batch(const LogBatch& batch) const override;
  // Bytes of the acknowledged messages (RELP's own framing not counted).
  std::uint64_t sent_bytes() const noexcept override { return sent_bytes_; }

 private:
  config::TargetConfig target_;
  // The lines a TCP target would get, without a line end: a RELP message is
  // byte for byte the line a TCP receiver would get.
  BatchFormatter formatter_;
  FormatAhead ahead_{formatter_};
  RelpSessionSettings session_settings_;
  std::unique_ptr<RelpSession> session_;  // kept between batches
  std::uint64_t sent_bytes_ = 0;
};

}  // namespace qls::siem
