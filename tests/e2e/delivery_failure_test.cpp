// Receivers that fail mid-batch, over TCP and TLS: the built program must
// report the failure, keep the cursor before every record the receiver did
// not take, and deliver the rest on the next run (duplicates allowed, loss
// not).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/e2e_environment.hpp"
#include "support/rsyslog_server.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string json_job(int port, int per_page, bool tls = false) {
  std::string out = fmt::format(R"(  - id: acked
    quvela_endpoints:
      - type: authentication
    per_page: {}
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: {}
      format: json
      envelope: bare
)",
                                per_page, port, tls ? "TLS" : "TCP");
  if (tls)
    out += "      framing: line_feed\n      tls:\n        ca_file: " +
           (test_certs_dir() / "ca.pem").string() + "\n";
  return out;
}

// The record numbers of the lines, in arrival order.
std::vector<int> record_numbers(const std::vector<std::string>& lines) {
  // Group 1 holds only the digits, so `authentication-00042` becomes 42 and the results can be
  // compared as plain integers.
  static const std::regex id_re(R"re("id":"authentication-(\d+)")re");
  std::vector<int> out;
  for (const auto& line : lines) {
    std::smatch m;
    // A line without an id is reported and left out of the result. ADD_FAILURE does not return, so
    // the remaining lines are still read while the test is marked as failed.
    if (std::regex_search(line, m, id_re))
      out.push_back(std::stoi(m[1]));
    else
      ADD_FAILURE() << "unexpected line: " << line;
  }
  return out;
}

// The first record number in [0, count) that `numbers` lacks; count if none.
int first_missing(const std::vector<int>& numbers, int count) {
  // One flag per expected record makes arrival order and duplicates irrelevant: {0, 1, 3} with
  // count 4 gives 2, and {1, 0, 0} with count 2 gives 2, meaning nothing is missing. Numbers
  // outside the range are ignored rather than used as an index.
  std::vector<bool> seen(static_cast<std::size_t>(count));
  for (int n : numbers)
    if (n >= 0 && n < count) seen[static_cast<std::size_t>(n)] = true;
  for (int i = 0; i < count; ++i)
    if (!seen[static_cast<std::size_t>(i)]) return i;
  return count;
}

struct FaultCase {
  std::string name;
  std::vector<std::string> receiver_args;
  int records;
  int per_page;
  bool tls = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `FaultCase`. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReceiverFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReceiverFault, FirstRunFailsAndTheSecondDeliversEveryRecordLeft) {
  const FaultCase& c = GetParam();
  E2eEnvironment env;
  env.start_simulator();
  env.control("POST", "/__control/records/authentication",
              make_records("authentication", 0, c.records));
  std::vector<std::string> args = c.receiver_args;
  if (c.tls)
    args.insert(args.end(), {"--tls-cert", (test_certs_dir() / "server.pem").string(), "--tls-key",
                             (test_certs_dir() / "server.key").string()});
  Receiver receiver = env.start_receiver(0, 0, args);
  env.write_config(json_job(receiver.port, c.per_page, c.tls));

  ASSERT_EQ(env.run_program(true), 1) << env.program_log();
  EXPECT_THAT(env.program_log(),
              HasSubstr(fmt::format("One-shot sync job failed: job_id=acked "
                                    "error_type=SiemDeliveryError error=Failed to send JSON log "
                                    "payloads to SIEM target 127.0.0.1:{}.",
                                    receiver.port)));
  const auto first = record_numbers(receiver.lines());
  const int missing = first_missing(first, c.records);
  ASSERT_LT(missing, c.records) << "the fault lost nothing";
  if (missing == 0) {
    EXPECT_EQ(env.saved_cursor("authentication"), "");
  }

  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  const auto all = record_numbers(receiver.lines());
  const std::vector<int> second(all.begin() + static_cast<long>(first.size()), all.end());
  ASSERT_FALSE(second.empty());
  // The second run starts at or before the first record the receiver lacked.
  EXPECT_LE(second.front(), missing);
  EXPECT_EQ(first_missing(all, c.records), c.records);
}

// Each fault over TCP and over TLS (where the bytes counted are those of the
// records, the TLS layer's own not included).
std::vector<FaultCase> fault_cases() {
  const std::vector<FaultCase> faults = {
      {"ResetRightAfterAccept", {"--reset-after", "0", "--fault-connection", "2"}, 300, 100},
      {"CloseAfter3000Bytes", {"--close-after", "3000"}, 300, 100},
      {"ResetMidwayThroughTheSecondBatch",
       {"--reset-after", "100000", "--fault-connection", "2"},
       3000,
       1000},
      {"CloseMidwayThroughTheSecondBatch",
       {"--close-after", "150000", "--fault-connection", "2"},
       3000,
       1000},
  };
  std::vector<FaultCase> out;
  for (const bool tls : {false, true})
    for (FaultCase c : faults) {
      c.tls = tls;
      c.name += tls ? "OverTls" : "OverTcp";
      out.push_back(std::move(c));
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, ReceiverFault, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& test) {
                           return test.param.name;
                         });

// rsyslogd killed while a batch is in flight: it never read the batch's
// bytes, which sit in the kernel's buffers between the two processes.
TEST(RsyslogKilled, BatchInFlightFailsWithoutACursorAndTheNextRunDeliversIt) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  // Equal to the page size given to `json_job` below, so the whole load is a single page. No
  // earlier page can have saved a cursor, which is why the cursor must be empty after the failure.
  constexpr int RECORDS = 1000;
  E2eEnvironment env;
  env.start_simulator();
  env.control("POST", "/__control/records/authentication",
              make_records("authentication", 0, RECORDS));
  test_support::RsyslogServer rsyslog(
      "module(load=\"imtcp\")\n"
      "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{port}\" ruleset=\"siem\")");
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  env.write_config(json_job(rsyslog.port(), 1000));

  // Comparing with an optional makes a run without an exit status fail here as well, not only one
  // with a different status.
  ASSERT_EQ(run_while_the_receiver_dies(env, rsyslog), std::optional<int>(1)) << env.program_log();
  const std::string log = env.program_log();
  EXPECT_THAT(log, HasSubstr(fmt::format("error=Failed to send JSON log payloads to SIEM target "
                                         "127.0.0.1:{}.",
                                         rsyslog.port())));
  // Bytes accepted by the kernel are not a delivery, so the program must not have logged this
  // batch as sent.
  EXPECT_THAT(log, Not(HasSubstr("Sent SIEM log payloads")));
  EXPECT_EQ(env.saved_cursor("authentication"), "");

  // The configuration is not written again, so the restarted server has to listen on the same
  // port. Waiting for it keeps the second run from failing on a refused connection.
  rsyslog.start();
  ASSERT_TRUE(rsyslog.wait_listening()) << rsyslog.diagnostics();
  ASSERT_EQ(env.run_program(true), 0) << env.program_log();
  const auto numbers = record_numbers(rsyslog.wait_lines(RECORDS));
  EXPECT_EQ(first_missing(numbers, RECORDS), RECORDS);
}

}  // namespace
}  // namespace qls::e2e
