// Named loggers and the one registry of handlers they write through. Every
// folder logs through a Logger; which handlers exist (files, standard error,
// syslog) and at which level is decided by the program's set-up, which
// installs them here. With no handler installed, records go nowhere.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qls::utils {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view log_level_name(LogLevel level) noexcept;

// One record as handlers receive it; valid only during the call to emit().
struct LogRecord {
  LogLevel level;
  std::string_view logger_name;
  std::string_view message;
  const std::exception_ptr& details;  // the error to describe after the message, or null
  std::chrono::system_clock::time_point time;
  // The error the record reports, or null: `details` when that is set, else
  // an error that text lines leave out and structured lines describe whole.
  const std::exception_ptr& error;
};

// Where records go. Handlers are called one at a time, under the registry's
// lock; a handler that throws is reported on standard error and skipped.
class LogHandler {
 public:
  explicit LogHandler(LogLevel threshold) : threshold_(threshold) {}
  virtual ~LogHandler() = default;
  // Records below this level are not given to the handler.
  LogLevel threshold() const noexcept { return threshold_; }
  // A short name for the failure notice ("file", "syslog").
  virtual std::string_view name() const noexcept = 0;
  virtual void emit(const LogRecord& record) = 0;
  // Releases what the handler holds; called once it has been detached.
  virtual void close() noexcept {}

 private:
  LogLevel threshold_;
};

using LogHandlers = std::vector<std::unique_ptr<LogHandler>>;

// A named logger. Cheap to copy; all loggers write through the installed
// handlers and are filtered by the installed level. Safe from any thread.
class Logger {
 public:
  // `child_path` names the logger below the root ("sync.job_runner"); empty
  // for the root logger itself.
  explicit Logger(std::string child_path) : child_path_(std::move(child_path)) {}

  // The full name: the root name, then "." and the child path when there is one.
  std::string name() const;
  bool is_enabled_for(LogLevel level) const noexcept;
  bool is_debug_enabled() const noexcept { return is_enabled_for(LogLevel::DEBUG); }

  // Writes one record; `details`, when given, is the error that the handlers
  // describe after the message.
  void log(LogLevel level, std::string_view message, std::exception_ptr details = nullptr) const;
  // Writes one record about `error`: text lines describe it after the
  // message only when `with_details`, structured lines always.
  void log_error(LogLevel level, std::string_view message, std::exception_ptr error,
                 bool with_details) const;

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(LogLevel::DEBUG))
      log(LogLevel::DEBUG, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(LogLevel::INFO))
      log(LogLevel::INFO, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(LogLevel::WARNING))
      log(LogLevel::WARNING, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(LogLevel::ERROR))
      log(LogLevel::ERROR, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string child_path_;
};

// The root logger, or its child named by `child_path` (for example
// get_logger("sync.job_runner")).
Logger get_logger(std::string_view child_path = {});

// Names the root logger; every logger's name starts with it from now on,
// including loggers made before. Empty until set.
void set_root_logger_name(std::string_view name);

// Sets the level below which records are dropped (INFO until set).
void set_log_level(LogLevel level) noexcept;
LogLevel log_level() noexcept;

// Installs `handlers` in place of the current ones, which are returned,
// still open, for the caller to close.
LogHandlers replace_log_handlers(LogHandlers handlers);

// Adds one handler after the installed ones.
void add_log_handler(std::unique_ptr<LogHandler> handler);

}  // namespace qls::utils
