// A job with `targets:` sends each batch to every target, all at once, and
// saves its cursor only when every target has the batch: with one target down
// for a while, no cursor moves; once it is back every record reaches both.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <string>

#include "support/e2e_environment.hpp"
#include "support/loopback.hpp"
#include "support/rsyslog_server.hpp"

namespace qls::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string two_targets_job(int first_port, int second_port) {
  return fmt::format(R"(  - id: two
    quvela_endpoints:
      - type: audit
    per_page: 15
    targets:
      - hostname: 127.0.0.1
        port: {}
        protocol: TCP
      - hostname: 127.0.0.1
        port: {}
        protocol: TCP
        format: cef
        envelope: rfc5424
)",
                     first_port, second_port);
}

// The audit record numbers a receiver got, each once.
std::set<int> record_numbers(const Receiver& receiver) {
  static const std::regex id_re(R"(audit-(\d+))");
  std::set<int> numbers;
  for (const auto& line : receiver.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, id_re)) numbers.insert(std::stoi(m[1]));
  }
  return numbers;
}

std::set<int> range(int first, int count) {
  std::set<int> out;
  for (int i = first; i < first + count; ++i) out.insert(i);
  return out;
}

TEST(SeveralTargets, NoCursorMovesUntilEveryTargetHasEveryBatchThenBothHaveEveryRecord) {
  E2eEnvironment env;
  env.start_simulator();
  env.add_records("audit", 0, 40);  // three pages
  // The first target reads slowly: a batch of 15 records takes it about two
  // seconds, so that a send to the second target begun only after it would
  // show.
  Receiver first = env.start_receiver(2000);
  const int second_port = test_support::free_loopback_port();
  env.write_config(two_targets_job(first.port, second_port));
  const std::string second_name = fmt::format("127.0.0.1:{}", second_port);

  // The second target is down: the run fails, and the cursor stays where it
  // was (nothing saved), though the first target took a batch.
  EXPECT_EQ(env.run_program(true), 1) << env.program_log();
  EXPECT_EQ(env.saved_cursor("audit"), "");
  EXPECT_GE(record_numbers(first).size(), 15u);
  EXPECT_THAT(env.program_log(),
              HasSubstr("SIEM target failed a batch: job_id=two endpoint_type=audit target=" +
                        second_name + " error_type=SiemDeliveryError"));
  EXPECT_THAT(env.program_log(),
              HasSubstr("Failed to send the batch to 1 of 2 SIEM targets: " + second_name + "."));

  // Back: the next run delivers every record to both, each batch to both at
  // once over a connection each (the second has lines while the first is
  // still reading the same batch), and saves the cursor.
  Receiver second = env.start_receiver(0, 0, {"--port", std::to_string(second_port)});
  ASSERT_EQ(second.port, second_port);
  const std::size_t first_before = first.lines().size();
  auto program = env.start_program(true);
  std::size_t first_meanwhile = 0;
  ASSERT_TRUE(eventually(
      [&] {
        first_meanwhile = first.lines().size() - first_before;
        return !second.lines().empty();
      },
      30s))
      << env.program_log();
  EXPECT_LT(first_meanwhile, 15u) << "the second target was sent to only after the first";
  EXPECT_EQ(program->wait_for(60s), 0) << env.program_log();
  EXPECT_TRUE(eventually([&] { return record_numbers(second).size() >= 40; }, 10s));
  EXPECT_EQ(record_numbers(first), range(0, 40));
  EXPECT_EQ(record_numbers(second), range(0, 40));
  EXPECT_NE(env.saved_cursor("audit"), "");
  // Each target got its own format: JSON lines, CEF behind an RFC 5424 header.
  EXPECT_THAT(first.lines().front(), HasSubstr("{\"id\":\"audit-"));
  EXPECT_THAT(second.lines().front(), HasSubstr(" CEF:"));

  // --validate and --test-connections name each target.
  auto validate = env.start_program(false, {"--test-connections"});
  EXPECT_EQ(validate->wait_for(60s), 0);
  const std::string out = read_file(env.dir() / "program.out");
  EXPECT_THAT(out,
              HasSubstr(fmt::format("target=127.0.0.1:{} protocol=TCP format=json envelope=bare "
                                    "target={} protocol=TCP format=cef envelope=rfc5424",
                                    first.port, second_name)));
  EXPECT_THAT(out,
              HasSubstr("Connection test: job_id=two target=" + second_name + " protocol=TCP: OK"));
  EXPECT_THAT(out, HasSubstr("Connection tests passed: probes=3"));
}

}  // namespace
}  // namespace qls::e2e
