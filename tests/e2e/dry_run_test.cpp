// --dry-run of the built program against the simulator: the bytes it shows
// for a page are those a real run then delivers to the receiver for the same
// page, it starts from the saved cursor, and it sends, saves, locks and logs
// nothing.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/e2e_environment.hpp"

namespace qls::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct ShownBatch {
  std::string endpoint_type;
  int records = 0;
  std::string cursor;
  std::string bytes;
};

// The dry run's output read back: each header line, then exactly the bytes
// it announces.
std::vector<ShownBatch> read_dry_run(const std::string& out) {
  static const std::regex header_re(
      R"(# dry-run job_id=shown endpoint_type=(\w+) records=(\d+) bytes=(\d+) cursor=(\S+)\n)");
  std::vector<ShownBatch> batches;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t end = out.find('\n', pos);
    std::smatch m;
    const std::string line = out.substr(pos, end - pos + 1);
    if (end == std::string::npos || !std::regex_match(line, m, header_re)) {
      ADD_FAILURE() << "not a header at " << pos << ": " << line;
      break;
    }
    const std::size_t bytes = std::stoul(m[3]);
    batches.push_back({m[1], std::stoi(m[2]), m[4], out.substr(end + 1, bytes)});
    pos = end + 1 + bytes;
  }
  return batches;
}

std::string job_yaml(int port) {
  return fmt::format(R"(  - id: shown
    quvela_endpoints:
      - type: audit
      - type: authentication
    per_page: 100
    target:
      hostname: 127.0.0.1
      port: {}
      protocol: TCP
      format: cef
      envelope: rfc5424
)",
                     port);
}

class DryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.start_simulator();
    env_.add_records("audit", 0, 40);
    env_.add_records("authentication", 0, 25);
    receiver_ = env_.start_receiver();
    env_.write_config(job_yaml(receiver_.port));
  }
  // The dry run's exit status; its standard output in `out`.
  int dry_run(std::string& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--dry-run"};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::remove(env_.dir() / "program.out");
    const auto status = env_.start_program(false, args)->wait_for(60s);
    out = read_file(env_.dir() / "program.out");
    return status.value_or(-1);
  }

  E2eEnvironment env_;
  Receiver receiver_;
};

TEST_F(DryRunTest, ShowsTheBytesARunDeliversFromTheSavedCursorAndTouchesNothing) {
  std::string out;
  ASSERT_EQ(dry_run(out), 0) << read_file(env_.dir() / "program.err");
  const auto shown = read_dry_run(out);
  ASSERT_EQ(shown.size(), 2u) << out;
  EXPECT_EQ(shown[0].endpoint_type, "audit");
  EXPECT_EQ(shown[0].records, 40);
  EXPECT_EQ(shown[1].endpoint_type, "authentication");
  EXPECT_EQ(shown[1].records, 25);
  // Nothing sent, saved, locked or logged: no connection reached the
  // receiver, and neither the checkpoints nor the logs folder exists.
  EXPECT_EQ(receiver_.received(), "");
  EXPECT_THAT(read_file(receiver_.stats), HasSubstr("\"connections\":0,"));
  EXPECT_FALSE(fs::exists(env_.checkpoints_dir()));
  EXPECT_FALSE(fs::exists(env_.logs_dir()));

  // The real run of the same pages delivers exactly those bytes, and saves
  // the cursors the headers named.
  ASSERT_EQ(env_.run_program(true), 0) << env_.program_log();
  ASSERT_TRUE(eventually([&] { return receiver_.lines().size() >= 65; }, 10s));
  EXPECT_EQ(receiver_.received(), shown[0].bytes + shown[1].bytes);
  EXPECT_EQ(env_.saved_cursor("audit"), shown[0].cursor);
  EXPECT_EQ(env_.saved_cursor("authentication"), shown[1].cursor);

  // From the saved cursors on: only the records added since, the same bytes
  // as the next run delivers; an endpoint type with nothing new shows an
  // empty batch.
  env_.add_records("audit", 40, 7);
  const std::size_t delivered = receiver_.received().size();
  const auto checkpoints_before = read_file(env_.checkpoints_dir() / "shown.json");
  ASSERT_EQ(dry_run(out, {"--job", "shown"}), 0);
  const auto next = read_dry_run(out);
  ASSERT_EQ(next.size(), 2u) << out;
  EXPECT_EQ(next[0].records, 7);
  EXPECT_EQ(next[1].records, 0);
  EXPECT_EQ(next[1].bytes, "");
  EXPECT_THAT(out, HasSubstr("endpoint_type=authentication records=0 bytes=0 cursor=-\n"));
  EXPECT_EQ(receiver_.received().size(), delivered);
  EXPECT_EQ(read_file(env_.checkpoints_dir() / "shown.json"), checkpoints_before);
  ASSERT_EQ(env_.run_program(true), 0) << env_.program_log();
  ASSERT_TRUE(eventually([&] { return receiver_.lines().size() >= 72; }, 10s));
  EXPECT_EQ(receiver_.received().substr(delivered), next[0].bytes);
}

TEST_F(DryRunTest, AnUnknownJobOrAMisplacedOptionIsRefused) {
  std::string out;
  EXPECT_EQ(dry_run(out, {"--job", "nope"}), 1);
  EXPECT_EQ(out, "");
  EXPECT_THAT(read_file(env_.dir() / "program.err"), HasSubstr("Unknown sync job: nope"));
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--job", "shown"}, "argument --job: allowed only with argument --dry-run"},
           {{"--dry-run", "--validate"},
            "argument --dry-run: not allowed with argument --validate"},
       }) {
    fs::remove(env_.dir() / "program.err");
    EXPECT_EQ(env_.start_program(false, args)->wait_for(30s), 2);
    EXPECT_THAT(read_file(env_.dir() / "program.err"), HasSubstr(message));
  }
}

}  // namespace
}  // namespace qls::e2e
