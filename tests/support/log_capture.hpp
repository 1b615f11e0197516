// Catches what the program logs while a test runs: installs an in-memory
// handler under the application logger's name for the object's life, in place
// of whatever handlers were installed, and puts those back afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/logger.hpp"

namespace qls::test_support {

class LogCapture {
 public:
  // At DEBUG when `debug` is set, else at INFO (as the program's own set-up).
  explicit LogCapture(bool debug = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far as "LEVEL    logger message", each followed by the
  // diagnostic lines of its error when it carries one; lines end in "\n".
  std::string text() const;

  // Messages of the records from loggers whose name ends with
  // `logger_suffix`, at any level, in order.
  std::vector<std::string> messages(const std::string& logger_suffix = "") const;

  struct Entry {
    utils::LogLevel level;
    std::string logger_name;
    std::string message;
    std::string details;  // the error's diagnostic lines, empty when none
  };
  std::vector<Entry> entries() const;

  // Forgets the records caught so far.
  void clear();

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
  };
  std::shared_ptr<Store> store_;
  utils::LogHandlers previous_;
  utils::LogLevel previous_level_ = utils::LogLevel::INFO;
};

}  // namespace qls::test_support
