/*
 * Checks that a batch owns its records and carries its job id, endpoint type and optional cursor
 * unchanged. It is built from an empty list and from a view over a vector that is changed
 * afterwards.
 */
#include "siem/log_batch.hpp"

#include <gtest/gtest.h>

namespace qls::siem {
namespace {

using config::QuvelaEndpointTypeConfig;
using utils::json::Object;
using utils::json::Value;

TEST(LogBatchTest, EmptyBatchHasNoRecordsAndNoCursor) {
  const auto batch =
      LogBatch::from_records("job-1", QuvelaEndpointTypeConfig::AUDIT, std::vector<Value>{});
  EXPECT_EQ(batch.records_count(), 0u);
  EXPECT_FALSE(batch.checkpoint_cursor().has_value());
  EXPECT_EQ(batch.job_id(), "job-1");
  EXPECT_EQ(batch.endpoint_type(), QuvelaEndpointTypeConfig::AUDIT);
}

TEST(LogBatchTest, CopiesTheRecordsItIsGiven) {
  std::vector<Value> records{Value(Object{{"id", "a"}}), Value(Object{{"id", "b"}})};
  const std::span<const Value> view(records);
  const auto batch =
      LogBatch::from_records("job-1", QuvelaEndpointTypeConfig::PHONE, view, "cursor-2");
  // Both changes come after the batch was built. The push_back may also move the vector's storage,
  // which would leave a batch that kept only the view pointing at freed memory.
  records[0].set("id", "changed");
  records.push_back(Value(Object{{"id", "c"}}));

  ASSERT_EQ(batch.records_count(), 2u);
  EXPECT_EQ(*batch.records()[0].find("id"), Value("a"));
  EXPECT_EQ(batch.checkpoint_cursor(), "cursor-2");
  const LogBatch copy = batch;
  EXPECT_EQ(copy.records(), batch.records());
}

}  // namespace
}  // namespace qls::siem
