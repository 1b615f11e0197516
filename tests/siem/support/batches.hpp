// Batches of job "job-1" for the senders' tests.
#pragma once

#include <utility>
#include <vector>

#include "config/model/config.hpp"
#include "siem/log_batch.hpp"
#include "utils/json_value.hpp"

namespace qls::siem::testing_support {

inline LogBatch batch_of(
    std::vector<utils::json::Value> records,
    config::QuvelaEndpointTypeConfig type = config::QuvelaEndpointTypeConfig::AUTHENTICATION) {
  return LogBatch::from_records("job-1", type, std::move(records));
}

// The same, from records written as JSON text.
inline LogBatch json_batch_of(
    const std::vector<const char*>& records,
    config::QuvelaEndpointTypeConfig type = config::QuvelaEndpointTypeConfig::AUTHENTICATION) {
  std::vector<utils::json::Value> values;
  for (const char* record : records) values.push_back(utils::json::parse(record));
  return batch_of(std::move(values), type);
}

}  // namespace qls::siem::testing_support
