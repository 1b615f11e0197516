// The writer that log lines and a live status share, read back byte for byte
// through a pipe.
#include "utils/status_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/pipe.hpp"
#include "utils/fd.hpp"

namespace qls::utils {
namespace {

// What the pipe holds now (its read end is non-blocking).
std::string drain(const Fd& fd) {
  std::string out;
  char buffer[4096];
  // An empty pipe whose write end is still open gives -1 here and ends the loop; with a blocking
  // read end the last read would hang the test.
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(StatusWriter, LinesGoAboveTheStatusWhichIsDrawnAgainInPlace) {
  test_support::Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  StatusWriter writer(pipe.write_end.get());
  struct Step {
    std::string name;
    std::function<void()> act;
    std::string bytes;
  };
  // The steps share one writer and one pipe, so their order matters: each expects the status that
  // the step before it left. Two status rows on screen are why the third and fourth steps go up
  // with \x1b[2A; after keep_status the writer no longer moves up at all.
  const std::vector<Step> steps = {
      {"no status: the bytes as they are", [&] { writer.write_lines("one\n"); }, "one\n"},
      {"a status below the lines",
       [&] {
         writer.show_status({"job-a 10%", "job-b 5%"});
       },
       "\rjob-a 10%\x1b[K\n\rjob-b 5%\x1b[K\n\x1b[J"},
      {"a line: status erased, line written, status again", [&] { writer.write_lines("two\n"); },
       "\r\x1b[2A\x1b[Jtwo\n\rjob-a 10%\x1b[K\n\rjob-b 5%\x1b[K\n"},
      {"a shorter status: rows overwritten, the rest cleared",
       [&] { writer.show_status({"all done"}); }, "\r\x1b[2A\rall done\x1b[K\n\x1b[J"},
      {"kept: the status stays as text", [&] { writer.keep_status(); }, ""},
      {"and later lines go below it", [&] { writer.write_lines("three\n"); }, "three\n"},
  };
  for (const auto& step : steps) {
    step.act();
    // Draining after each step leaves the pipe empty, so the next step is compared with its own
    // bytes only.
    EXPECT_EQ(drain(pipe.read_end), step.bytes) << step.name;
  }
}

TEST(StatusWriter, ARewrappedStatusIsErasedFromItsFirstRow) {
  test_support::Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  StatusWriter writer(pipe.write_end.get());
  // Rows come from columns, not bytes: 50 letters at width 20 take 3 rows, é with 19 letters is 21
  // bytes but 20 columns and fits in 1, and the empty line still takes 1.
  writer.show_status({std::string(50, 'a'), "é" + std::string(19, 'b'), ""});
  (void)drain(pipe.read_end);
  writer.terminal_resized(20);  // 3 rows + 1 row + 1 row
  EXPECT_EQ(writer.status_rows(), 5u);
  writer.clear_status();
  EXPECT_EQ(drain(pipe.read_end), "\r\x1b[5A\x1b[J");
  EXPECT_EQ(writer.status_rows(), 0u);
  writer.clear_status();  // nothing shown: nothing written
  EXPECT_EQ(drain(pipe.read_end), "");
}

TEST(StatusWriter, TerminalsAreToldApart) {
  test_support::Pipe pipe;
  EXPECT_FALSE(is_terminal(pipe.write_end.get()));
  EXPECT_EQ(terminal_size(pipe.write_end.get()).columns, 0);
}

}  // namespace
}  // namespace qls::utils
