// The metrics and health server of the built program, scraped during and
// after a continuous run and checked against what the receiver got.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/child_process.hpp"
#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"

namespace qls::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using test_support::http_exchange;
using test_support::HttpAnswer;

// The metrics section, listening on 127.0.0.1:`port`.
std::string metrics_yaml(int port) {
  // The key starts in the first column, so appending this text after the indented job entries
  // opens a new top-level section instead of continuing the last job.
  return fmt::format("metrics:\n  listen: \"127.0.0.1:{}\"\n", port);
}

// HTTP/1.1 requires the Host header, and the empty line ends the request. Requests with another
// method or a body go to `http_exchange` directly.
HttpAnswer get(int port, const std::string& path) {
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Sample values by their full name with labels, as written.
std::map<std::string, double> samples(const std::string& exposition) {
  std::map<std::string, double> out;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // Skips blank lines and the `#` lines that carry help and type information.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, because label values may contain spaces: `x{job="a b"} 3` gives
    // the key `x{job="a b"}` and the value 3. This relies on samples without the optional trailing
    // timestamp, which would otherwise be taken as the value.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// promtool's verdict on an exposition text ("" when it found nothing wrong).
std::string promtool_check(const std::string& exposition, const std::filesystem::path& dir) {
  const auto file = dir / "scraped.prom";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << exposition;
  const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  char buf[4096];
  // Reads to end of file before `pclose`, so the child cannot block on a full pipe while its exit
  // is awaited.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // This is a wait status, not an exit code: exit code 1 shows up as 256, and the shell's 127 for
  // a command it cannot find as 32512. Either one gives a non-empty verdict, so a missing promtool
  // fails the test rather than passing it.
  const int status = ::pclose(pipe);
  return status == 0 ? "" : "status " + std::to_string(status) + ": " + output;
}

TEST(MetricsServer, CountersMatchWhatTheReceiverGot) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 300);
  env.add_records("phone", 0, 120);
  // About 40 KB/s: the cycle lasts a few seconds, long enough to scrape it.
  Receiver receiver = env.start_receiver(40'000);
  const int port = test_support::free_loopback_port();
  env.write_config(tcp_job_yaml("metered", {"audit", "phone"}, receiver.port, 50) +
                   metrics_yaml(port));
  auto program = env.start_program(false);
  ASSERT_TRUE(
      env.wait_for_log("Metrics server listening: address=127.0.0.1 port=" + std::to_string(port)))
      << env.program_log();

  // During the cycle: counters stay below what is still to come.
  ASSERT_TRUE(eventually([&] { return !receiver.received().empty(); }, 30s));
  const HttpAnswer during = get(port, "/metrics");
  ASSERT_EQ(during.status, 200) << during.head;
  EXPECT_THAT(during.head, HasSubstr("Content-Type: text/plain; version=0.0.4"));
  EXPECT_EQ(promtool_check(during.body, env.dir()), "");
  auto values = samples(during.body);
  const std::string audit = R"({job="metered",endpoint_type="audit"})";
  const std::string phone = R"({job="metered",endpoint_type="phone"})";
  EXPECT_LE(values["quvela_log_sync_records_delivered_total" + audit], 300);
  EXPECT_EQ(values[R"(quvela_log_sync_build_info{version="1.1.0"})"], 1);

  ASSERT_TRUE(env.wait_for_log("Sync job cycle summary: job_id=metered result=succeeded", 60s))
      << env.program_log();
  const HttpAnswer after = get(port, "/metrics");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(promtool_check(after.body, env.dir()), "");
  values = samples(after.body);
  const auto lines = receiver.lines();
  const auto count = [&](const std::string& type) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("\"id\":\"" + type + "-") != std::string::npos;
    });
  };
  EXPECT_EQ(values["quvela_log_sync_records_delivered_total" + audit], count("audit"));
  EXPECT_EQ(values["quvela_log_sync_records_delivered_total" + phone], count("phone"));
  EXPECT_EQ(values["quvela_log_sync_records_delivered_total" + audit], 300);
  EXPECT_EQ(values["quvela_log_sync_pages_delivered_total" + audit], 6);
  EXPECT_EQ(values["quvela_log_sync_bytes_delivered_total" + audit] +
                values["quvela_log_sync_bytes_delivered_total" + phone],
            receiver.received().size());
  EXPECT_GE(values[R"(quvela_log_sync_api_requests_total{endpoint_type="audit",status="200"})"], 6);
  EXPECT_GE(values[R"(quvela_log_sync_api_requests_total{endpoint_type="phone",status="200"})"], 3);
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  EXPECT_GT(values["process_open_fds"], 0);
  EXPECT_GT(values["quvela_log_sync_last_checkpoint_save_timestamp_seconds{job=\"metered\"}"], 0);
  EXPECT_EQ(values[R"(quvela_log_sync_cycles_total{job="metered"})"], 1);
  EXPECT_GT(values[R"(quvela_log_sync_last_successful_cycle_timestamp_seconds{job="metered"})"], 0);
  EXPECT_GT(values["quvela_log_sync_newest_record_age_seconds" + audit], 0);
  EXPECT_EQ(values[R"(quvela_log_sync_queue_depth{job="metered"})"], 0);

  const HttpAnswer health = get(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  for (const std::string request :
       {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n"})
    EXPECT_EQ(http_exchange(port, request).status, 404) << request;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for(30s), 0);
}

// No records are added, since only the server's handling of its clients matters here.
TEST(MetricsServer, SlowAndIdleClientsDoNotHoldIt) {
  E2eEnvironment env;
  env.start_simulator();
  Receiver receiver = env.start_receiver();
  const int port = test_support::free_loopback_port();
  env.write_config(tcp_job_yaml("idle", {"audit"}, receiver.port) + metrics_yaml(port));
  auto program = env.start_program(false);
  ASSERT_TRUE(env.wait_for_log("Metrics server listening")) << env.program_log();
  // Connections that never send a request, more than the server keeps.
  std::vector<utils::Fd> idle;
  // The vector owns the descriptors and so keeps all 20 connections open until it is cleared.
  for (int i = 0; i < 20; ++i) idle.push_back(test_support::connect_loopback(port));
  // The server closes an idle connection at its time-out (a few seconds)...
  timeval wait{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(idle.front().get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  // `recv` returns 0 only when the peer has closed the connection in an orderly way. Had the
  // 30-second receive time-out expired first, it would return -1.
  EXPECT_EQ(::recv(idle.front().get(), &byte, 1, 0), 0) << "not closed by the server";
  // ... and then answers again; the run went on meanwhile.
  EXPECT_TRUE(eventually([&] { return get(port, "/healthz").status == 200; }, 30s));
  idle.clear();
  // Checked before the signal, so that an exit caused by the idle clients is not mistaken for an
  // orderly stop.
  EXPECT_TRUE(program->running());
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for(30s), 0);
}

// Another local user holds the metrics port: the program says so at ERROR
// and delivers all the same (it would try the port again every minute).
TEST(MetricsServer, PortHeldByAnotherSocketDoesNotStopDelivery) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 40);
  Receiver receiver = env.start_receiver();
  const test_support::LoopbackListener taken = test_support::listen_on_loopback();
  env.write_config(tcp_job_yaml("held", {"audit"}, receiver.port) + metrics_yaml(taken.port));

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();

  EXPECT_THAT(env.program_log(),
              HasSubstr("ERROR    quvelalogsync.ops.metrics_server Cannot start the metrics "
                        "server: listen=127.0.0.1:" +
                        std::to_string(taken.port) + " error=Address already in use\n"));
  EXPECT_THAT(env.program_log(), HasSubstr("One-shot sync job finished: job_id=held"));
  ASSERT_TRUE(eventually([&] { return receiver.lines().size() >= 40; }, 10s));
}

// Socket activation: systemd-socket-activate binds the port, waits for the
// first connection and execs the program with the socket as descriptor 3,
// LISTEN_FDS=1 and LISTEN_PID its own. The configuration has no metrics
// section: the socket alone turns the server on, and the connection that
// started the program is answered on it.
TEST(MetricsServer, ServesOnTheSocketSystemdPasses) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 40);
  Receiver receiver = env.start_receiver();
  const int port = test_support::free_loopback_port();
  env.write_config(tcp_job_yaml("activated", {"audit"}, receiver.port));
  // It passes on only the variables it is told to.
  std::vector<std::string> launcher = {"systemd-socket-activate", "-l",
                                       "127.0.0.1:" + std::to_string(port)};
  for (const auto& [name, value] : E2eEnvironment::secrets_env()) launcher.push_back("-E" + name);
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (std::getenv(name)) launcher.push_back(std::string("-E") + name);
  env.set_program_launcher(launcher);
  auto program = env.start_program(false);
  ASSERT_TRUE(eventually([&] { return test_support::accepts_connections(port); }, 10s));

  EXPECT_EQ(get(port, "/healthz").status, 200) << env.program_log();
  EXPECT_THAT(env.program_log(), HasSubstr("Metrics server listening on the socket systemd passed: "
                                           "address=127.0.0.1 port=" +
                                           std::to_string(port)));
  ASSERT_TRUE(env.wait_for_log("Sync job cycle summary: job_id=activated result=succeeded"));
  EXPECT_EQ(
      samples(get(port, "/metrics").body)
          [R"(quvela_log_sync_records_delivered_total{job="activated",endpoint_type="audit"})"],
      40);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for(30s), 0);
}

}  // namespace
}  // namespace qls::e2e
