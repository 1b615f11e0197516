// The producer of the running program: reads each endpoint type of a job from
// the Admin API, from its saved cursor or the job's start time, and turns
// every non-empty page into one batch. Logs to "quvelalogsync.sync.producer".
#pragma once

#include <map>
#include <memory>

#include "api_client/log_page_source.hpp"
#include "checkpoint/checkpoint_cursor.hpp"
#include "sync/pipeline_interfaces.hpp"
#include "utils/naive_datetime.hpp"

namespace qls::sync {

// Start times that replace the job's from_datetime for some endpoint types.
using EndpointStartTimes = std::map<config::QuvelaEndpointTypeConfig, utils::NaiveDateTime>;

class QuvelaLogProducer final : public LogBatchProducer {
 public:
  // `page_source` must outlive the producer. Without a cursor provider the
  // producer makes its own empty in-memory manager, so every endpoint starts
  // without a cursor. `start_times` replace from_datetime for their endpoint
  // types (those without a cursor that start from the oldest time the Admin
  // API keeps, check_lookback).
  explicit QuvelaLogProducer(api_client::LogPageSource& page_source,
                             std::shared_ptr<const checkpoint::CheckpointCursorProvider>
                                 checkpoint_cursor_provider = nullptr,
                             EndpointStartTimes start_times = {});

  // Endpoints in configuration order, one after another; each endpoint's
  // cursor is looked up when the stream reaches it. A saved cursor replaces
  // the job's from_datetime (or the endpoint's start time); no upper bound is
  // ever set. The stream ends with the first error of the page source or the
  // cursor provider.
  std::unique_ptr<LogBatchStream> iter_log_batches(const config::SyncJobsConfig& job) override;

 private:
  api_client::LogPageSource& page_source_;
  std::shared_ptr<const checkpoint::CheckpointCursorProvider> cursor_provider_;
  EndpointStartTimes start_times_;
};

}  // namespace qls::sync
