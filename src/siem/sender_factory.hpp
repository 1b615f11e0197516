// The one place that picks an output protocol: make_sender builds the sender
// of a target's protocol. sync/ and ops/ call it; nothing outside siem/ names
// a protocol's sender, transport or connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "config/model/config.hpp"
#include "siem/log_batch_sender.hpp"
#include "siem/sender_statistics.hpp"

namespace qls::siem {

// What a sender takes from the program besides its target; every member is
// optional.
struct SenderContext {
  // A worker pool to format batches on; empty: the loop.
  boost::asio::any_io_executor format_executor;
  // The host name of syslog headers; empty: the system's.
  HostnameProvider hostname_provider;
  // Bound on opening a connection (or session); absent: the protocol's default.
  std::optional<double> connection_timeout_seconds;
  // Bound on the receiver's answer once the records are written (the end of
  // a TCP or TLS stream, RELP's answers); absent: the protocol's default.
  // (HTTP targets take their time-outs from their own settings.)
  std::optional<double> answer_timeout_seconds;
  // Where a sender that makes requests (HTTP) counts them; may be null.
  std::shared_ptr<SenderStatistics> statistics;
};

// The sender of the target's protocol. Throws exceptions::SiemDeliveryError
// for settings it cannot use (a format or envelope outside the enumerations,
// unreadable TLS files) and std::invalid_argument for a time-out not above
// zero.
std::unique_ptr<LogBatchSender> make_sender(const config::TargetConfig& target,
                                            const SenderContext& context = {});

// The sender of a job: its target's for one target, a FanOutSender over one
// sender per target for `targets:` (each target's batches and bytes counted
// in the context's statistics). Throws as make_sender does.
std::unique_ptr<LogBatchSender> make_job_sender(const config::SyncJobsConfig& job,
                                                const SenderContext& context = {});

}  // namespace qls::siem
