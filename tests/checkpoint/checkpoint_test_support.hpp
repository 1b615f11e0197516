// Helpers of the checkpoint tests: the shared temporary directory and file
// helpers, and the check of a CheckpointException's message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace qls::checkpoint::testing_support {

using test_support::list_dir;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A job fingerprint: the one of the job "a" that the fingerprint tests build,
// and what the other tests save with their checkpoints.
inline const std::string FP = "eba2dadd221b15e3b0886ac36d0ae5ecd286bd2e59ca9f48e93dba41af6f0f32";

// Runs `operation`, expecting a CheckpointException with `message`; returns its cause.
template <typename F>
std::exception_ptr expect_checkpoint_error(F&& operation, const std::string& message) {
  try {
    operation();
  } catch (const exceptions::CheckpointException& e) {
    EXPECT_EQ(std::string(e.what()), message);
    return e.cause();
  }
  ADD_FAILURE() << "no CheckpointException, expected: " << message;
  return nullptr;
}

}  // namespace qls::checkpoint::testing_support
