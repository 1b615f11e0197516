// The exposition text and the health verdict, from statistics built by hand.
#include "ops/metrics_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/support/sync_test_support.hpp"

namespace qls::ops {
namespace {

using config::QuvelaEndpointTypeConfig;
using sync::testing_support::make_job;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Time = sync::RunStatistics::SystemTime;

const Time T0{std::chrono::seconds(1'700'000'000)};

TEST(MetricsText, EveryFamilyWithItsSamples) {
  sync::RunStatistics statistics(T0);
  const auto job = make_job("a\"b", {{QuvelaEndpointTypeConfig::AUDIT, std::nullopt},
                                     {QuvelaEndpointTypeConfig::PHONE, std::nullopt}});
  auto& s = statistics.job(job.id, T0);
  s.cycle_started({});
  s.batch_delivered(QuvelaEndpointTypeConfig::AUDIT, 7, 700,
                    std::chrono::time_point_cast<std::chrono::microseconds>(T0 - 30s));
  s.batch_failed("SiemDeliveryError");
  s.cycle_failed("SiemDeliveryError");
  s.cycle_started({});
  s.cycle_succeeded(T0 + 5s);
  statistics.api_attempt(200, false);
  statistics.api_attempt(503, true);
  statistics.api_attempt(std::nullopt, true);

  const std::string text = render_metrics(statistics, {job}, T0 + 10s);
  for (const std::string line : {
           "# TYPE quvela_log_sync_build_info gauge\n"
           "quvela_log_sync_build_info{version=\"1.1.0\"} 1\n",
           "quvela_log_sync_process_start_time_seconds 1700000000\n",
           "# TYPE quvela_log_sync_records_delivered_total counter\n"
           "quvela_log_sync_records_delivered_total{job=\"a\\\"b\",endpoint_type=\"audit\"} 7\n"
           "quvela_log_sync_records_delivered_total{job=\"a\\\"b\",endpoint_type=\"phone\"} 0\n",
           "quvela_log_sync_pages_delivered_total{job=\"a\\\"b\",endpoint_type=\"audit\"} 1\n",
           "quvela_log_sync_bytes_delivered_total{job=\"a\\\"b\",endpoint_type=\"audit\"} 700\n",
           "# TYPE quvela_log_sync_newest_record_age_seconds gauge\n"
           "quvela_log_sync_newest_record_age_seconds{job=\"a\\\"b\",endpoint_type=\"audit\"} 40\n"
           "# HELP quvela_log_sync_cycles_total",
           "quvela_log_sync_cycles_total{job=\"a\\\"b\"} 2\n",
           "quvela_log_sync_cycle_failures_total{job=\"a\\\"b\",error_type=\"SiemDeliveryError\"} "
           "1\n",
           "quvela_log_sync_batch_failures_total{job=\"a\\\"b\",error_type=\"SiemDeliveryError\"} "
           "1\n",
           "quvela_log_sync_last_successful_cycle_timestamp_seconds{job=\"a\\\"b\"} 1700000005\n",
           "quvela_log_sync_queue_depth{job=\"a\\\"b\"} 0\n",
           "quvela_log_sync_api_requests_total{status=\"200\"} 1\n"
           "quvela_log_sync_api_requests_total{status=\"503\"} 1\n"
           "quvela_log_sync_api_requests_total{status=\"error\"} 1\n",
           "quvela_log_sync_api_retries_total 2\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  // A job the statistics do not know yet shows zeros, never a missing series.
  const std::string fresh = render_metrics(sync::RunStatistics(T0), {job}, T0);
  EXPECT_THAT(fresh, HasSubstr("quvela_log_sync_cycles_total{job=\"a\\\"b\"} 0\n"));
  EXPECT_THAT(fresh, Not(HasSubstr("quvela_log_sync_newest_record_age_seconds{")));
}

TEST(Health, EveryJobsLastCycleWithinTwiceItsInterval) {
  const auto job = make_job("a");  // interval 60
  struct Case {
    std::string name;
    std::function<void(sync::JobStatistics&)> history;  // job started at T0
    Time now;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {"first cycle running", [](auto&) {}, T0 + 100s, true},
      {"first cycle (or start-up) too long", [](auto&) {}, T0 + 121s, false},
      {"succeeded recently", [](auto& s) { s.cycle_succeeded(T0 + 10s); }, T0 + 130s, true},
      {"last success too old", [](auto& s) { s.cycle_succeeded(T0 + 10s); }, T0 + 131s, false},
      {"last cycle failed",
       [](auto& s) {
         s.cycle_succeeded(T0 + 10s);
         s.cycle_failed("SiemDeliveryError");
       },
       T0 + 20s, false},
      {"recovered",
       [](auto& s) {
         s.cycle_failed("SiemDeliveryError");
         s.cycle_succeeded(T0 + 70s);
       },
       T0 + 80s, true},
  };
  for (const auto& c : cases) {
    sync::RunStatistics statistics(T0);
    c.history(statistics.job("a", T0));
    const auto report = check_health(statistics, {job}, c.now);
    EXPECT_EQ(report.healthy, c.healthy) << c.name;
    EXPECT_EQ(report.body,
              c.healthy ? R"({"status":"ok"})" : R"({"status":"failing","failing_jobs":["a"]})")
        << c.name;
  }
}

}  // namespace
}  // namespace qls::ops
