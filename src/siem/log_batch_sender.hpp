// The seam every output protocol implements: the sync engine's consumer
// sends each batch through one LogBatchSender, which siem::make_sender builds
// for the job's target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config.hpp"
#include "siem/log_batch.hpp"

namespace qls::siem {

// Bound on opening a connection (or session) to a target.
inline constexpr double DEFAULT_CONNECTION_TIMEOUT_SECONDS = 10.0;
// A receiver that accepts or acknowledges no byte (or answers nothing) for
// this long while the records are written ends the send with the delivery
// error.
inline constexpr double DEFAULT_WRITE_STALL_TIMEOUT_SECONDS = 60.0;

// Returns the host name to put into syslog headers.
using HostnameProvider = std::function<std::string()>;

// The local machine's host name as the operating system reports it (no DNS
// lookup); empty when it cannot be read (the envelope then writes "-").
std::string system_hostname();
// The provider's host name, else the system's.
std::string hostname_from(const HostnameProvider& provider);

class LogBatchSender {
 public:
  virtual ~LogBatchSender() = default;
  // Returns once the receiver has taken every line of the batch (what that
  // proves depends on the protocol: for TCP, acknowledged every byte and
  // answered our end of stream; for RELP, answered every command); throws
  // exceptions::SiemDeliveryError on a failure it reports.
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
  // What the target would get for `batch` as the first batch this sender
  // sends, without opening anything: one piece per request the send would
  // make (the stream's bytes for TCP and TLS, inside the TLS layer; the
  // `syslog` command frames of a new RELP session; each HTTP request's body).
  // Throws exceptions::SiemDeliveryError for a record that cannot be
  // formatted, as the send would; by default std::logic_error (a sender
  // that cannot tell).
  virtual std::vector<std::string> render_log_batch(const LogBatch& batch) const;
};

// Logs a delivered batch to `logger_name` at INFO: "Sent SIEM log payloads to
// target: hostname={} port={} format={} envelope={} payloads={} bytes={}".
void log_payloads_sent(std::string_view logger_name, const config::TargetConfig& target,
                       std::size_t payloads, std::size_t bytes);

}  // namespace qls::siem
