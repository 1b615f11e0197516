// The program's own error types: one hierarchy under QuvelaLogSyncException so
// a caller can catch a whole family or one exact kind. Each error carries a
// message and, optionally, the lower-level failure that caused it; the cause
// never enters the message and is shown only in an error's diagnostic details.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qls::exceptions {

// Root of the program's own errors; never thrown by itself.
class QuvelaLogSyncException : public std::runtime_error {
 public:
  explicit QuvelaLogSyncException(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The exact type name printed in `error_type=` fields and the printed form.
  virtual std::string_view type_name() const noexcept { return "QuvelaLogSyncException"; }
  // The underlying failure, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

#define QLS_DEFINE_ERROR(Name, Base)                                       \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    std::string_view type_name() const noexcept override { return #Name; } \
  }

QLS_DEFINE_ERROR(ConfigException, QuvelaLogSyncException);
QLS_DEFINE_ERROR(LoggerException, QuvelaLogSyncException);
QLS_DEFINE_ERROR(CheckpointException, QuvelaLogSyncException);
// A checkpoint store refused a save because the job's hold is no longer this
// process's: the job stops at once, the batch uncounted, the save not retried.
QLS_DEFINE_ERROR(JobHoldLostError, CheckpointException);
QLS_DEFINE_ERROR(LogLookbackExceededException, QuvelaLogSyncException);
QLS_DEFINE_ERROR(QuvelaApiException, QuvelaLogSyncException);
QLS_DEFINE_ERROR(QuvelaApiTimeoutError, QuvelaApiException);
QLS_DEFINE_ERROR(QuvelaApiConnectionError, QuvelaApiException);
QLS_DEFINE_ERROR(QuvelaApiInvalidResponseError, QuvelaApiException);
QLS_DEFINE_ERROR(SiemDeliveryError, QuvelaLogSyncException);
QLS_DEFINE_ERROR(CefEventMappingError, QuvelaLogSyncException);

#undef QLS_DEFINE_ERROR

// An Admin API response whose body passed the HTTP client's size limit. It is
// the invalid response it looks like (same printed type name); the producer
// tells it apart to go on with the job's other endpoint types.
class QuvelaApiResponseTooLargeError : public QuvelaApiInvalidResponseError {
 public:
  using QuvelaApiInvalidResponseError::QuvelaApiInvalidResponseError;
};

// The Admin API answered with an unsuccessful HTTP status; the details are the
// parsed error body, each absent when the body did not hold it.
class QuvelaApiStatusCodeError : public QuvelaApiException {
 public:
  QuvelaApiStatusCodeError(const std::string& message, int status_code,
                           std::optional<std::string> api_exception_type = std::nullopt,
                           std::optional<std::int64_t> api_exception_code = std::nullopt,
                           std::optional<std::string> api_exception_message = std::nullopt,
                           std::exception_ptr cause = nullptr)
      : QuvelaApiException(message, std::move(cause)),
        status_code_(status_code),
        api_exception_type_(std::move(api_exception_type)),
        api_exception_code_(api_exception_code),
        api_exception_message_(std::move(api_exception_message)) {}

  std::string_view type_name() const noexcept override { return "QuvelaApiStatusCodeError"; }
  int status_code() const noexcept { return status_code_; }
  const std::optional<std::string>& api_exception_type() const noexcept {
    return api_exception_type_;
  }
  const std::optional<std::int64_t>& api_exception_code() const noexcept {
    return api_exception_code_;
  }
  const std::optional<std::string>& api_exception_message() const noexcept {
    return api_exception_message_;
  }

 private:
  int status_code_;
  std::optional<std::string> api_exception_type_;
  std::optional<std::int64_t> api_exception_code_;
  std::optional<std::string> api_exception_message_;
};

// One or more jobs failed during a one-shot run. Builds its own message from
// the failed job ids, which are kept in configuration order.
class SyncRunError : public QuvelaLogSyncException {
 public:
  explicit SyncRunError(std::vector<std::string> failed_job_ids);

  std::string_view type_name() const noexcept override { return "SyncRunError"; }
  const std::vector<std::string>& failed_job_ids() const noexcept { return failed_job_ids_; }

 private:
  std::vector<std::string> failed_job_ids_;
};

// The name of an error's kind as log lines print it: the hierarchy's own type
// names, and names in the same style for the standard errors:
// InvalidArgumentError, WrongTypeError (a variant of another type),
// OperatingSystemError (std::system_error), OutOfMemoryError,
// OutOfRangeError, UnexpectedError (any other std::exception), UnknownError
// (anything else).
std::string error_type_name(const std::exception& error);
std::string error_type_name(const std::exception_ptr& error);

// The message of any error (what() for std::exception).
std::string error_message(const std::exception_ptr& error);

// The printed form: type name and the message in quoted form, e.g.
// SiemDeliveryError('SIEM log payload must be mappable to CEF.').
std::string error_repr(const std::exception& error);
std::string error_repr(const std::exception_ptr& error);

// One error of a chain: its type name, message and, for an operating
// system's error, "category:value" (empty otherwise).
struct ErrorLink {
  std::string type;
  std::string message;
  std::string code;
};

// The error, then each cause in turn (at most 32 links).
std::vector<ErrorLink> error_chain(const std::exception_ptr& error);

// Diagnostic details: the type and message, then each cause in turn, one per
// line. Used where a log record carries an error.
std::string error_details(const std::exception_ptr& error);

}  // namespace qls::exceptions
