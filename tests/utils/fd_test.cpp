/*
 * Exercises an owning descriptor handle and the read, write and retry helpers on real pipes, one
 * of them shared with a forked child. The pipe's ends are such handles, and the tests move,
 * release or reset them to decide when each end closes. The read and write helpers return an error
 * number, 0 for success, while throw_errno turns one into a std::system_error.
 */
#include "utils/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <system_error>
#include <utility>

#include "support/pipe.hpp"

namespace qls::utils {
namespace {

// F_GETFD changes nothing and fails on a closed number. The system may reuse that number, so check
// before opening anything else.
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

using test_support::Pipe;

TEST(FdTest, OwnsOneDescriptorThroughMovesAndClosesItOnce) {
  Pipe pipe;
  const int raw = pipe.read_end.get();
  {
    Fd moved = std::move(pipe.read_end);
    EXPECT_FALSE(pipe.read_end.is_open());
    EXPECT_EQ(moved.get(), raw);
    Fd assigned;
    // Ownership now lies with assigned, so the end of this scope closes the descriptor once.
    assigned = std::move(moved);
    EXPECT_FALSE(moved.is_open());
    EXPECT_TRUE(is_open_descriptor(raw));
  }
  EXPECT_FALSE(is_open_descriptor(raw));

  // release gives up ownership without closing, so the number must be handed to another owner.
  const int released = pipe.write_end.release();
  EXPECT_FALSE(pipe.write_end.is_open());
  EXPECT_TRUE(is_open_descriptor(released));
  Fd again(released);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(is_open_descriptor(released));
  EXPECT_EQ(again.close(), 0);  // nothing left to close
}

TEST(FdTest, WriteAllAndReadAllCarryEveryByte) {
  Pipe pipe;
  const std::string data(100000, 'x');  // more than a pipe holds at once
  std::string received;
  int read_error = -1;
  // The reader drains while the writer blocks on the full pipe.
  {
    Fd reader = std::move(pipe.read_end);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child drops its copy of the read end; otherwise it would itself count as a reader, and
      // its write could block forever if the parent went away.
      reader.reset();
      // _exit skips the destructors and exit handlers copied from the test process; the exit
      // status carries the result.
      _exit(write_all(pipe.write_end.get(), data) == 0 ? 0 : 1);
    }
    // End of input comes only when every copy of the write end is closed, so read_all would hang
    // if the parent kept its own.
    pipe.write_end.reset();
    read_error = read_all(reader.get(), received);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_error, 0);
  EXPECT_EQ(received, data);
}

TEST(FdTest, FailuresComeBackAsErrno) {
  Pipe pipe;
  pipe.read_end.reset();
  // Writing into a pipe nobody reads: EPIPE (SIGPIPE ignored for the call).
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(pipe.write_end.get(), "x"), EPIPE);
  ::signal(SIGPIPE, previous);
  std::string out;
  EXPECT_EQ(read_all(-1, out), EBADF);
  try {
    throw_errno(ENOENT, "open x");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
    EXPECT_NE(std::string(e.what()).find("open x"), std::string::npos);
  }
}

TEST(FdTest, RetryOnEintrRepeatsOnlyInterruptedCalls) {
  int calls = 0;
  const auto interrupted_twice = [&] {
    ++calls;
    // Calls one and two are interrupted and the third returns 7, hence three calls.
    if (calls <= 2) {
      errno = EINTR;
      return -1;
    }
    return 7;
  };
  EXPECT_EQ(retry_on_eintr(interrupted_twice), 7);
  EXPECT_EQ(calls, 3);

  calls = 0;
  const auto fails = [&] {
    ++calls;
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(retry_on_eintr(fails), -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace qls::utils
