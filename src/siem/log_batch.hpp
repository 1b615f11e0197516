// One batch of raw log records: the records of one Admin API page of one
// endpoint type, with the cursor to save once the batch has been delivered.
// The SIEM sender delivers batches and the sync engine (above this folder)
// passes them from producer to consumer, so the batch lives here.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/model/enums.hpp"
#include "utils/json_value.hpp"
#include "utils/value_sequence.hpp"

namespace qls::siem {

class LogBatch {
 public:
  using Records = std::vector<utils::json::Value>;

  LogBatch() = default;  // empty batch; queues need a default value

  // Builds a batch holding its own copy of `records`, in their order; later
  // changes to the caller's sequence do not reach the batch.
  static LogBatch from_records(std::string job_id, config::QuvelaEndpointTypeConfig endpoint_type,
                               std::span<const utils::json::Value> records,
                               std::optional<std::string> checkpoint_cursor = std::nullopt) {
    return LogBatch(std::move(job_id), endpoint_type, Records(records.begin(), records.end()),
                    std::move(checkpoint_cursor));
  }

  // As above, taking ownership of the records (no copy).
  static LogBatch from_records(std::string job_id, config::QuvelaEndpointTypeConfig endpoint_type,
                               Records&& records,
                               std::optional<std::string> checkpoint_cursor = std::nullopt) {
    return LogBatch(std::move(job_id), endpoint_type, std::move(records),
                    std::move(checkpoint_cursor));
  }

  // As above, sharing records that nobody changes any more (a page's
  // records): no copy.
  static LogBatch from_shared_records(std::string job_id,
                                      config::QuvelaEndpointTypeConfig endpoint_type,
                                      std::shared_ptr<const utils::json::ValueSequence> records,
                                      std::optional<std::string> checkpoint_cursor = std::nullopt) {
    LogBatch batch;
    batch.job_id_ = std::move(job_id);
    batch.endpoint_type_ = endpoint_type;
    if (records) batch.records_ = std::move(records);
    batch.checkpoint_cursor_ = std::move(checkpoint_cursor);
    return batch;
  }

  const std::string& job_id() const noexcept { return job_id_; }
  config::QuvelaEndpointTypeConfig endpoint_type() const noexcept { return endpoint_type_; }
  // The page's records in page order, each exactly as the API returned it (a copy).
  Records records() const { return records_->to_array(); }
  // Calls visit(const utils::json::RecordView&) for every record in page
  // order (see utils::json::ValueSequence::for_each).
  template <class Visit>
  void for_each_record(Visit&& visit) const {
    records_->for_each(std::forward<Visit>(visit));
  }
  // The page's `next_cursor`, to save after delivery; absent unless given.
  const std::optional<std::string>& checkpoint_cursor() const noexcept {
    return checkpoint_cursor_;
  }
  std::size_t records_count() const noexcept { return records_->size(); }
  // The page's first record (a copy), or absent for an empty batch.
  std::optional<utils::json::Value> first_record() const {
    if (records_->empty()) return std::nullopt;
    return records_->at(0);
  }
  // The page's last record (a copy), or absent for an empty batch.
  std::optional<utils::json::Value> last_record() const {
    if (records_->empty()) return std::nullopt;
    return records_->at(records_->size() - 1);
  }
  // True when `other` is this batch or a copy of it (the same records, not
  // equal ones).
  bool is_same_batch(const LogBatch& other) const noexcept {
    return records_ == other.records_ && endpoint_type_ == other.endpoint_type_ &&
           checkpoint_cursor_ == other.checkpoint_cursor_ && job_id_ == other.job_id_;
  }
  // Bytes the records hold as text: the page text they were read from and
  // its index (0 for records held as values). What the batch holds against
  // the memory budget of queued pages.
  std::size_t records_text_bytes() const noexcept { return records_->held_bytes(); }
  // Bytes of the page text alone: a hint for sizing what is written from it.
  std::size_t page_text_bytes() const noexcept { return records_->text_bytes(); }

 private:
  LogBatch(std::string job_id, config::QuvelaEndpointTypeConfig endpoint_type, Records records,
           std::optional<std::string> checkpoint_cursor)
      : job_id_(std::move(job_id)),
        endpoint_type_(endpoint_type),
        records_(std::make_shared<const utils::json::ValueSequence>(std::move(records))),
        checkpoint_cursor_(std::move(checkpoint_cursor)) {}

  std::string job_id_;
  config::QuvelaEndpointTypeConfig endpoint_type_ = config::QuvelaEndpointTypeConfig::ACTIVITY;
  // Shared and const: copies of a batch as it travels through the queue are
  // cheap and can never change the records.
  std::shared_ptr<const utils::json::ValueSequence> records_ =
      std::make_shared<const utils::json::ValueSequence>();
  std::optional<std::string> checkpoint_cursor_;
};

}  // namespace qls::siem
