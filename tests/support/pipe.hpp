// A pipe whose two ends are owned by utils::Fd (close-on-exec).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utils/fd.hpp"

namespace qls::test_support {

struct Pipe {
  utils::Fd read_end, write_end;
  // Throws std::system_error when the pipe cannot be made.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

}  // namespace qls::test_support
