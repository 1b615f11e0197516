// A job with several targets: every batch goes to each target through that
// target's own sender (its own connection or session), all at once. The batch
// counts as delivered only when every target has taken it; when any failed,
// the send fails and the next attempt sends the batch to every target again,
// so that each gets it at least once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "siem/log_batch_sender.hpp"
#include "siem/sender_statistics.hpp"

namespace qls::siem {

class FanOutSender final : public LogBatchSender {
 public:
  struct Target {
    std::string name;  // "host:port", as log lines and metrics name it
    std::unique_ptr<LogBatchSender> sender;
  };

  // `statistics` (may be null) counts each target's batches and bytes.
  FanOutSender(std::vector<Target> targets, std::shared_ptr<SenderStatistics> statistics);

  // Sends to every target concurrently and waits for all of them. A target
  // that failed is logged at WARNING ("SIEM target failed a batch: job_id=...
  // endpoint_type=... target=host:port error_type=... error=..."); then
  // throws exceptions::SiemDeliveryError "Failed to send the batch to {n} of
  // {N} SIEM targets: {host:port,...}." with the first target's failure as
  // its cause.
  boost::asio::awaitable<void> send_log_batch(const LogBatch& batch) override;
  // Every target's preparation, in order.
  boost::asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override;
  // The first target's bytes: what one copy of each delivered batch took.
  std::uint64_t sent_bytes() const noexcept override;
  // Every target's probe, in order; throws the first failure.
  boost::asio::awaitable<void> probe() override;

  const std::vector<Target>& targets() const noexcept { return targets_; }

 private:
  std::vector<Target> targets_;
  std::shared_ptr<SenderStatistics> statistics_;
};

}  // namespace qls::siem
