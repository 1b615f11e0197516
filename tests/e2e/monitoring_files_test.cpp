// The Grafana dashboard and the Prometheus alert rules that the package
// ships speak of metrics a real run serves: every metric name they use is in
// the /metrics answer of the built program (after a job that delivered and
// one that failed), and every dashboard query is PromQL that promtool reads.
// (`up` is Prometheus's own series of a scrape, not the program's.)
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"
#include "utils/json_value.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path MONITORING = fs::path(QLS_SOURCE_DIR) / "packaging/monitoring";

// Metric names a text mentions: the program's prefix and the process family.
std::set<std::string> metric_names_in(const std::string& text) {
  static const std::regex name_re(R"(\b(quvela_log_sync_[a-z_]+|process_[a-z_]+)\b)");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), name_re), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

// The names of the samples of an exposition text.
std::set<std::string> sample_names(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find_first_of("{ ")));
  return names;
}

void collect_exprs(const utils::json::Value& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) {
      if (name == "expr" && member.is_string())
        out.push_back(member.as_string());
      else
        collect_exprs(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) collect_exprs(item, out);
  }
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  return status == 0 ? "" : fmt::format("status {}: {}", status, output);
}

TEST(MonitoringFiles, EveryMetricTheyUseIsServedAndEveryQueryParses) {
  const std::string rules = read_file(MONITORING / "quvela-log-sync-alerts.yml");
  const std::string dashboard_text = read_file(MONITORING / "quvela-log-sync-dashboard.json");
  ASSERT_FALSE(rules.empty());
  const utils::json::Value dashboard = utils::json::parse(dashboard_text);
  std::vector<std::string> exprs;
  collect_exprs(dashboard, exprs);
  ASSERT_GE(exprs.size(), 15u);

  // Each dashboard query as a recording rule, for promtool to parse.
  std::string recording = "groups:\n  - name: dashboard\n    rules:\n";
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    const std::string expr = std::regex_replace(exprs[i], std::regex(R"(\$instance)"), ".*");
    recording += fmt::format("      - record: dashboard:query_{}\n        expr: {}\n", i,
                             utils::json::write(utils::json::Value(expr)));
  }

  E2eEnvironment env;
  std::ofstream(env.dir() / "dashboard-rules.yml") << recording;
  EXPECT_EQ(run("promtool check rules '" + (env.dir() / "dashboard-rules.yml").string() + "'"), "");

  env.start_simulator();
  env.add_records("audit", 0, 30);
  const Receiver receiver = env.start_receiver();
  const int metrics_port = test_support::free_loopback_port();
  // A job with two targets too, for the families of each target.
  const Receiver second = env.start_receiver();
  const std::string two_targets = fmt::format(
      "  - id: two\n    quvela_endpoints:\n      - type: audit\n    targets:\n"
      "      - {{hostname: 127.0.0.1, port: {}, protocol: TCP}}\n"
      "      - {{hostname: 127.0.0.1, port: {}, protocol: TCP}}\n",
      receiver.port, second.port);
  env.write_config(tcp_job_yaml("delivering", {"audit"}, receiver.port, 15) +
                       tcp_job_yaml("refused", {"audit"}, test_support::free_loopback_port()) +
                       two_targets,
                   fmt::format("metrics:\n  listen: \"127.0.0.1:{}\"\n", metrics_port));
  auto program = env.start_program(false);
  ASSERT_TRUE(env.wait_for_log("Sync job cycle summary: job_id=delivering result=succeeded"))
      << env.program_log();
  ASSERT_TRUE(env.wait_for_log("Sync job cycle failed: job_id=refused")) << env.program_log();
  ASSERT_TRUE(env.wait_for_log("Sync job cycle summary: job_id=two result=succeeded"))
      << env.program_log();
  const auto answer =
      test_support::http_exchange(metrics_port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(answer.status, 200) << answer.head;
  const std::set<std::string> served = sample_names(answer.body);

  std::set<std::string> used = metric_names_in(rules);
  for (const auto& expr : exprs) used.merge(metric_names_in(expr));
  EXPECT_GE(used.size(), 15u);
  for (const auto& name : used)
    EXPECT_TRUE(served.contains(name)) << name << " is not in /metrics:\n" << answer.body;
  // And the other way round: each family the program serves has a place on
  // the dashboard.
  std::set<std::string> on_dashboard;
  for (const auto& expr : exprs) on_dashboard.merge(metric_names_in(expr));
  for (const auto& name : served)
    EXPECT_TRUE(on_dashboard.contains(name)) << name << " is on no dashboard panel";

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for(30s), 0);
}

}  // namespace
}  // namespace qls::e2e
