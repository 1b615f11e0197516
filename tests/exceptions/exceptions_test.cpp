/*
 * Checks the error types and their text helpers from a caller's side: which errors a handler for
 * the API family catches, the exact messages, and how names and causes are rendered. Each test
 * builds its own errors and shares no state with the others, so they can run in any order. Most
 * expectations compare whole strings, so a change of wording or punctuation in the error code
 * shows up here.
 */
#include "exceptions/exceptions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <variant>

namespace qls::exceptions {
namespace {

TEST(Errors, FamiliesCatchTheirMembers) {
  // The auto parameter keeps each error's concrete type, so the throw does not slice it to the
  // base. The name is then read through a base reference, which shows that type_name() still
  // reports the derived type.
  auto caught_as_api = [](auto error) {
    try {
      throw error;
    } catch (const QuvelaApiException& e) {
      return std::string(e.type_name());
    } catch (...) {
      return std::string("other");
    }
  };
  EXPECT_EQ(caught_as_api(QuvelaApiTimeoutError("t")), "QuvelaApiTimeoutError");
  EXPECT_EQ(caught_as_api(QuvelaApiConnectionError("c")), "QuvelaApiConnectionError");
  EXPECT_EQ(caught_as_api(QuvelaApiInvalidResponseError("i")), "QuvelaApiInvalidResponseError");
  EXPECT_EQ(caught_as_api(QuvelaApiStatusCodeError("s", 500)), "QuvelaApiStatusCodeError");
  EXPECT_EQ(caught_as_api(SiemDeliveryError("d")), "other");
}

TEST(Errors, SyncRunErrorBuildsItsMessage) {
  EXPECT_STREQ(SyncRunError({"nightly"}).what(), "Synchronization failed for 1 job(s): nightly.");
  const SyncRunError two({"a", "b"});
  EXPECT_STREQ(two.what(), "Synchronization failed for 2 job(s): a, b.");
  EXPECT_EQ(two.failed_job_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST(Errors, StatusCodeErrorWithoutDetails) {
  const QuvelaApiStatusCodeError e("exact text", 404);
  EXPECT_STREQ(e.what(), "exact text");
  EXPECT_EQ(e.status_code(), 404);
  // One check covers all three details: the expression is true as soon as one of them is set.
  EXPECT_FALSE(e.api_exception_type() || e.api_exception_code() || e.api_exception_message());
}

TEST(Errors, PrintedFormAndDetailsShowCausesOnlyInDetails) {
  std::exception_ptr cause = std::make_exception_ptr(std::runtime_error("disk full"));
  const CheckpointException e("Cannot save checkpoint file: x", cause);
  EXPECT_STREQ(e.what(), "Cannot save checkpoint file: x");
  EXPECT_EQ(error_repr(e), "CheckpointException('Cannot save checkpoint file: x')");
  EXPECT_EQ(error_repr(SiemDeliveryError("SIEM log payload must be mappable to CEF.")),
            "SiemDeliveryError('SIEM log payload must be mappable to CEF.')");
  // Here e is copied into an exception_ptr, so its cause must survive the copy to appear in the
  // details.
  const std::string details = error_details(std::make_exception_ptr(e));
  EXPECT_NE(details.find("CheckpointException: Cannot save checkpoint file: x"), std::string::npos);
  EXPECT_NE(details.find("disk full"), std::string::npos);
}

// Errors from outside the hierarchy print under names of this program's own
// style; a derived standard error takes its nearest listed base's name.
TEST(Errors, StandardErrorsHaveTheirOwnTypeNames) {
  struct Case {
    std::exception_ptr error;
    const char* name;
  };
  // std::system_error is itself a std::runtime_error, so its row fails if the general case is
  // matched first. The int 42 covers a thrown value that is no std::exception.
  const Case cases[] = {
      {std::make_exception_ptr(std::invalid_argument("x")), "InvalidArgumentError"},
      {std::make_exception_ptr(std::bad_variant_access()), "WrongTypeError"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
       "OperatingSystemError"},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "x", std::make_error_code(std::errc::no_such_file_or_directory))),
       "OperatingSystemError"},
      {std::make_exception_ptr(std::bad_alloc()), "OutOfMemoryError"},
      {std::make_exception_ptr(std::out_of_range("x")), "OutOfRangeError"},
      {std::make_exception_ptr(std::runtime_error("x")), "UnexpectedError"},
      {std::make_exception_ptr(42), "UnknownError"},
      {std::make_exception_ptr(SiemDeliveryError("x")), "SiemDeliveryError"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_type_name(c.error), c.name);
  // A message holding single quotes is printed inside double quotes, unlike the plain messages
  // above.
  EXPECT_EQ(error_repr(std::make_exception_ptr(std::invalid_argument("bad 'x'"))),
            "InvalidArgumentError(\"bad 'x'\")");
}

}  // namespace
}  // namespace qls::exceptions
