// What a sender that makes requests counts as it works, for the metrics: its
// requests by HTTP status ("error" where no answer came) and its waits for the
// receiver's acknowledgements. Touched only on the event loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qls::siem {

class SenderStatistics {
 public:
  // One request ended: with its status, or without an answer.
  void request_ended(std::optional<int> status) {
    ++requests_[status ? std::to_string(*status) : std::string("error")];
  }
  // One wait for acknowledgements ended: every one came, or the time ran out.
  void acknowledgement_waited(std::chrono::duration<double> wait, bool acknowledged) {
    ++(acknowledged ? acknowledged_waits_ : timed_out_waits_);
    acknowledgement_wait_seconds_ += wait.count();
  }

  // Requests by status text ("200", "503", "error").
  const std::map<std::string, std::uint64_t, std::less<>>& requests() const noexcept {
    return requests_;
  }
  std::uint64_t acknowledged_waits() const noexcept { return acknowledged_waits_; }
  std::uint64_t timed_out_waits() const noexcept { return timed_out_waits_; }
  double acknowledgement_wait_seconds() const noexcept { return acknowledgement_wait_seconds_; }

 private:
  std::map<std::string, std::uint64_t, std::less<>> requests_;
  std::uint64_t acknowledged_waits_ = 0;
  std::uint64_t timed_out_waits_ = 0;
  double acknowledgement_wait_seconds_ = 0;
};

}  // namespace qls::siem
