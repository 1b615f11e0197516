// The exposition text and the health verdict, from statistics built by hand.
#include "ops/metrics_text.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "ops/process_metrics.hpp"
#include "sync/support/sync_test_support.hpp"
#include "utils/fd.hpp"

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
  s.checkpoint_saved(T0 + 4s);
  statistics.api_attempt(200, false, QuvelaEndpointTypeConfig::AUDIT);
  statistics.api_attempt(200, false, QuvelaEndpointTypeConfig::AUDIT);
  statistics.api_attempt(503, true, QuvelaEndpointTypeConfig::PHONE);
  statistics.api_attempt(std::nullopt, true, QuvelaEndpointTypeConfig::AUDIT);
  statistics.api_attempt(200, false);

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
           "quvela_log_sync_last_checkpoint_save_timestamp_seconds{job=\"a\\\"b\"} 1700000004\n",
           "quvela_log_sync_api_requests_total{endpoint_type=\"audit\",status=\"200\"} 2\n"
           "quvela_log_sync_api_requests_total{endpoint_type=\"audit\",status=\"error\"} 1\n"
           "quvela_log_sync_api_requests_total{endpoint_type=\"other\",status=\"200\"} 1\n"
           "quvela_log_sync_api_requests_total{endpoint_type=\"phone\",status=\"503\"} 1\n",
           "quvela_log_sync_api_retries_total 2\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  // A named account's requests carry its name; the quvela section's keep
  // their labels.
  statistics.api_attempt(200, false, QuvelaEndpointTypeConfig::AUDIT, "tenant-a");
  statistics.api_attempt(503, true, QuvelaEndpointTypeConfig::AUDIT, "tenant-a");
  const std::string accounts = render_metrics(statistics, {job}, T0 + 10s);
  for (const std::string line : {
           "quvela_log_sync_api_requests_total{endpoint_type=\"audit\",status=\"200\"} 2\n",
           "quvela_log_sync_api_requests_total{account=\"tenant-a\",endpoint_type=\"audit\","
           "status=\"200\"} 1\n",
           "quvela_log_sync_api_requests_total{account=\"tenant-a\",endpoint_type=\"audit\","
           "status=\"503\"} 1\n",
           "quvela_log_sync_api_retries_total "
           "2\nquvela_log_sync_api_retries_total{account=\"tenant-"
           "a\"} 1\n",
       })
    EXPECT_THAT(accounts, HasSubstr(line));
  // A job the statistics do not know yet shows zeros, never a missing series.
  const std::string fresh = render_metrics(sync::RunStatistics(T0), {job}, T0);
  EXPECT_THAT(fresh, HasSubstr("quvela_log_sync_cycles_total{job=\"a\\\"b\"} 0\n"));
  EXPECT_THAT(fresh, Not(HasSubstr("quvela_log_sync_newest_record_age_seconds{")));
  EXPECT_THAT(fresh, Not(HasSubstr("quvela_log_sync_last_checkpoint_save_timestamp_seconds{")));
}

// An HTTP target's requests and acknowledgement waits, only where a job has one.
TEST(MetricsText, HttpTargetsRequestsAndAcknowledgementWaits) {
  sync::RunStatistics statistics(T0);
  const auto tcp = make_job("tcp");
  const auto base = make_job("hec");
  const config::SyncJobsConfig hec{
      .id = base.id,
      .quvela_endpoints = base.quvela_endpoints,
      .target = config::TargetConfig{
          .hostname = "h",
          .port = 8088,
          .settings = config::HttpTargetSettings{.kind = config::HttpTargetKind::SPLUNK_HEC,
                                                 .url = "https://h:8088"}}};
  EXPECT_THAT(render_metrics(statistics, {tcp}, T0), Not(HasSubstr("quvela_log_sync_target_")));
  const auto& sender = statistics.job(hec.id, T0).sender();
  sender->request_ended(200);
  sender->request_ended(200);
  sender->request_ended(503);
  sender->request_ended(std::nullopt);
  sender->acknowledgement_waited(1.5s, true);
  sender->acknowledgement_waited(60s, false);
  const std::string text = render_metrics(statistics, {tcp, hec}, T0);
  for (const std::string line : {
           "# TYPE quvela_log_sync_target_requests_total counter\n"
           "quvela_log_sync_target_requests_total{job=\"hec\",status=\"200\"} 2\n"
           "quvela_log_sync_target_requests_total{job=\"hec\",status=\"503\"} 1\n"
           "quvela_log_sync_target_requests_total{job=\"hec\",status=\"error\"} 1\n",
           "quvela_log_sync_target_acknowledgement_waits_total{job=\"hec\",result=\"acknowledged\"}"
           " "
           "1\n"
           "quvela_log_sync_target_acknowledgement_waits_total{job=\"hec\",result=\"timed_out\"} "
           "1\n",
           "quvela_log_sync_target_acknowledgement_wait_seconds_total{job=\"hec\"} 61.5\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_THAT(text, Not(HasSubstr("target_requests_total{job=\"tcp\"")));
}

TEST(MetricsText, EachTargetOfAJobWithSeveral) {
  const auto one = make_job("one");
  const config::SyncJobsConfig two{
      .id = "two",
      .quvela_endpoints = one.quvela_endpoints,
      .target = one.target,
      .more_targets = {config::TargetConfig{
          .hostname = "siem-b", .port = 6514, .settings = config::TcpTargetSettings{}}}};
  sync::RunStatistics statistics(T0);
  auto& s = statistics.job("two", T0);
  s.sender()->target_batch_ended("127.0.0.1:1514", true, 700);
  s.sender()->target_batch_ended("siem-b:6514", true, 900);
  s.sender()->target_batch_ended("siem-b:6514", false, 0);
  statistics.job("one", T0);
  const std::string text = render_metrics(statistics.snapshot(), {one, two}, T0);
  EXPECT_THAT(
      text, HasSubstr("quvela_log_sync_target_batches_total{job=\"two\",target=\"127.0.0.1:1514\","
                      "result=\"delivered\"} 1\n"
                      "quvela_log_sync_target_batches_total{job=\"two\",target=\"127.0.0.1:1514\","
                      "result=\"failed\"} 0\n"
                      "quvela_log_sync_target_batches_total{job=\"two\",target=\"siem-b:6514\","
                      "result=\"delivered\"} 1\n"
                      "quvela_log_sync_target_batches_total{job=\"two\",target=\"siem-b:6514\","
                      "result=\"failed\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("quvela_log_sync_target_bytes_delivered_total{job=\"two\","
                              "target=\"siem-b:6514\"} 900\n"));
  EXPECT_THAT(text, Not(HasSubstr("target_batches_total{job=\"one\"")));
  // Without such a job, no family of them.
  EXPECT_THAT(render_metrics(statistics.snapshot(), {one}, T0),
              Not(HasSubstr("quvela_log_sync_target_batches_total")));
}

TEST(ProcessMetrics, TheFiveFamiliesUnderTheClientLibrariesNames) {
  EXPECT_EQ(render_process_metrics({.cpu_seconds = 1.25,
                                    .resident_memory_bytes = 4096,
                                    .virtual_memory_bytes = 8192,
                                    .open_fds = 7,
                                    .max_fds = 1024}),
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.25\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 4096\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 8192\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1024\n");
}

// The sample follows what the process does: descriptors it opens, memory it
// touches, time it spends.
TEST(ProcessMetrics, SampleOfThisProcessFollowsItsResources) {
  const auto before = read_process_sample();
  ASSERT_TRUE(before);
  std::vector<utils::Fd> opened;
  for (int i = 0; i < 5; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<char> touched(64 << 20, 1);
  volatile unsigned spin = 0;
  for (const auto end = std::chrono::steady_clock::now() + 50ms;
       std::chrono::steady_clock::now() < end;)
    spin = spin + 1;
  const auto after = read_process_sample();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->open_fds, before->open_fds + 5);
  EXPECT_GE(after->resident_memory_bytes, before->resident_memory_bytes + (48u << 20));
  EXPECT_GE(after->virtual_memory_bytes, after->resident_memory_bytes);
  EXPECT_GT(after->cpu_seconds, before->cpu_seconds);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(after->max_fds, files.rlim_cur);
  EXPECT_GT(touched[touched.size() / 2], 0);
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

TEST(Health, InAFleetOnlyHeldJobsCountFromTheirHoldAndAnUnusableStoreFails) {
  const auto a = make_job("a");  // interval 60, both started at T0
  const auto b = make_job("b");
  sync::RunStatistics statistics(T0);
  statistics.job("a", T0);
  statistics.job("b", T0).cycle_succeeded(T0 + 10s);
  checkpoint::CheckpointStoreStatus::Snapshot store{.instance_id = "host-1"};
  // "a" is another instance's: long without a cycle here, and not failing.
  EXPECT_EQ(check_health(statistics.snapshot(), {a, b}, T0 + 100s, &store).body,
            R"({"status":"ok"})");
  // Taken at T0 + 200 s: its first cycle has its time from then on.
  store.held = {{"a", T0 + 200s}};
  EXPECT_TRUE(check_health(statistics.snapshot(), {a, b}, T0 + 300s, &store).healthy);
  EXPECT_EQ(check_health(statistics.snapshot(), {a, b}, T0 + 321s, &store).body,
            R"({"status":"failing","failing_jobs":["a"]})");
  store.held.clear();
  store.unavailable_cause = "etcd unavailable: No etcd endpoint answered /v3/lease/keepalive";
  EXPECT_EQ(check_health(statistics.snapshot(), {a, b}, T0 + 100s, &store).body,
            R"({"status":"failing","failing_jobs":[],"checkpoint_store":"etcd unavailable: No )"
            R"(etcd endpoint answered /v3/lease/keepalive"})");
}

TEST(MetricsText, TheFleetFamiliesLabelledWithTheInstance) {
  const checkpoint::CheckpointStoreStatus::Snapshot store{.instance_id = "host-1",
                                                          .held = {{"a", T0}, {"b", T0}},
                                                          .hold_acquisitions = 3,
                                                          .hold_losses = {{"handed_over", 1}},
                                                          .request_errors = {{"unavailable", 2}},
                                                          .refused_saves = 1,
                                                          .last_keepalive = T0};
  const std::string text = render_fleet_metrics(store);
  for (const std::string line :
       {"quvela_log_sync_fleet_jobs_held{instance=\"host-1\"} 2\n",
        "quvela_log_sync_fleet_hold_acquisitions_total{instance=\"host-1\"} 3\n",
        "quvela_log_sync_fleet_hold_losses_total{instance=\"host-1\",reason=\"handed_over\"} 1\n",
        "quvela_log_sync_fleet_refused_saves_total{instance=\"host-1\"} 1\n",
        "quvela_log_sync_fleet_etcd_request_errors_total{instance=\"host-1\",kind=\"unavailable\"} "
        "2\n",
        "quvela_log_sync_fleet_last_keepalive_timestamp_seconds{instance=\"host-1\"} 1700000000\n"})
    EXPECT_THAT(text, HasSubstr(line));
}

}  // namespace
}  // namespace qls::ops
