/*
 * Turns any exception into the text that logs need: a kind name, a message, a quoted form and a
 * chain of causes. The functions that take an exception_ptr rethrow it to reach the object inside;
 * error_type_name and error_repr then pass a std::exception on to their typed overloads.
 * error_chain collects the links, and error_details joins them into lines.
 */
#include "exceptions/exceptions.hpp"

#include <fmt/format.h>

#include <new>
#include <system_error>
#include <typeinfo>
#include <variant>

#include "utils/text.hpp"

namespace qls::exceptions {

namespace {

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i];
  }
  return out;
}

}  // namespace

// The base class is built before the member, so the message reads the full list before it is moved
// away. For ids "a" and "b" it ends in "2 job(s): a, b."
SyncRunError::SyncRunError(std::vector<std::string> failed_job_ids)
    : QuvelaLogSyncException(fmt::format("Synchronization failed for {} job(s): {}.",
                                         failed_job_ids.size(), join_ids(failed_job_ids))),
      failed_job_ids_(std::move(failed_job_ids)) {}

std::string error_type_name(const std::exception& error) {
  // The virtual type_name() answers for the whole hierarchy, so an own type that overrides nothing
  // prints its base's name.
  if (auto* own = dynamic_cast<const QuvelaLogSyncException*>(&error))
    return std::string(own->type_name());
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "InvalidArgumentError";
  if (dynamic_cast<const std::bad_variant_access*>(&error)) return "WrongTypeError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OperatingSystemError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "OutOfMemoryError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "OutOfRangeError";
  return "UnexpectedError";
}

std::string error_type_name(const std::exception_ptr& error) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_type_name(e);
  } catch (...) {
    return "UnknownError";
  }
}

std::string error_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_repr(const std::exception& error) {
  return error_type_name(error) + "(" + utils::quoted(error.what()) + ")";
}

std::string error_repr(const std::exception_ptr& error) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_repr(e);
  } catch (...) {
    return "UnknownError('unknown error')";
  }
}

std::vector<ErrorLink> error_chain(const std::exception_ptr& error) {
  std::vector<ErrorLink> chain;
  std::exception_ptr current = error;
  // The cap ends a very long or circular chain; causes past the 32nd link are dropped.
  for (int depth = 0; current && depth < 32; ++depth) {
    ErrorLink link{error_type_name(current), error_message(current), {}};
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const QuvelaLogSyncException& e) {
      // Only the program's own errors carry a cause, so an error of any other kind is the last
      // link.
      next = e.cause();
    } catch (const std::system_error& e) {
      // ENOENT in the generic category gives "generic:2".
      link.code = fmt::format("{}:{}", e.code().category().name(), e.code().value());
    } catch (...) {
    }
    chain.push_back(std::move(link));
    current = next;
  }
  return chain;
}

std::string error_details(const std::exception_ptr& error) {
  std::string out;
  bool first = true;
  for (const ErrorLink& link : error_chain(error)) {
    out += first ? "Error: " : "\nThe above error was caused by: ";
    first = false;
    out += link.type + ": " + link.message;
    if (!link.code.empty()) out += " [" + link.code + "]";
  }
  return out;
}

}  // namespace qls::exceptions
