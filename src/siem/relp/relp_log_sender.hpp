// Delivers the records of one LogBatch to a RELP receiver: every record
// becomes the line the TCP target would send (payload in its envelope),
// without a line end, sent as one RELP `syslog` command; the batch counts as
// sent only once the receiver has acknowledged every command. librelp blocks,
// so each batch is formatted and sent on a thread of the sender's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "config/model/config.hpp"
#include "siem/format/batch_formatter.hpp"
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

  const config::TargetConfig& target() const noexcept { return target_; }
  const RelpSessionSettings& session_settings() const noexcept { return session_; }

  // Formats every record in batch order (the first failure throws before any
  // connection is opened), sends them over one new RELP session and returns
  // once every one was acknowledged; then logs "Sent SIEM log payloads to
  // target: ..." unless the batch was empty (no session then). Throws
  // exceptions::SiemDeliveryError "Failed to send {payloads} to SIEM target
  // {hostname}:{port}." with the session's failure as its cause. A
  // cancellation asks librelp to give up and waits for it (bounded by the
  // time-outs), then propagates.
  boost::asio::awaitable<void> send_log_batch(const LogBatch& batch) override;
  // Opens a RELP session and closes it without sending a record, on the
  // sender's thread like a send. Throws exceptions::SiemDeliveryError
  // "Failed to connect to SIEM target {hostname}:{port}." with the session's
  // failure as its cause; cancellation as for a send.
  boost::asio::awaitable<void> probe() override;
  // Bytes of the acknowledged messages (RELP's own framing not counted).
  std::uint64_t sent_bytes() const noexcept override { return sent_bytes_; }

 private:
  // Runs `session` (which uses librelp) on the sender's thread; a cancellation
  // asks librelp to give up and, once it has, propagates as the cancellation.
  template <class Session>
  boost::asio::awaitable<std::invoke_result_t<Session&, int*>> on_session_thread(Session session);

  config::TargetConfig target_;
  // The lines a TCP target would get, without a line end: a RELP message is
  // byte for byte the line a TCP receiver would get.
  BatchFormatter formatter_;
  RelpSessionSettings session_;
  boost::asio::thread_pool session_thread_{1};
  std::uint64_t sent_bytes_ = 0;
};

}  // namespace qls::siem
