// The program's own diagnostics: one application logger "quvelalogsync" owns
// every handler (log file rotated at UTC midnight, standard error at WARNING
// and above, optional local syslog); components log through child loggers
// named after their module path, which share the application logger's level
// and handlers.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/model/config.hpp"

namespace qls::logging {

inline constexpr std::string_view APP_LOGGER_NAME = "quvelalogsync";
inline constexpr std::string_view LOG_FILE_NAME = "quvela-log-sync.log";
inline constexpr std::string_view SYSLOG_IDENT = "quvelalogsync: ";
inline constexpr std::string_view DEFAULT_SYSLOG_SOCKET_PATH = "/dev/log";

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level) noexcept;

// A named logger. Cheap to copy; all loggers write through the application
// logger's handlers and are filtered by its level. Safe from any thread.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }
  bool is_enabled_for(Level level) const noexcept;
  bool is_debug_enabled() const noexcept { return is_enabled_for(Level::DEBUG); }

  // Writes one record; `details`, when given, appends the error's diagnostic
  // lines (type, message, causes) after the message.
  void log(Level level, std::string_view message, std::exception_ptr details = nullptr) const;

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(Level::DEBUG))
      log(Level::DEBUG, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(Level::INFO)) log(Level::INFO, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(Level::WARNING))
      log(Level::WARNING, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(Level::ERROR))
      log(Level::ERROR, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string name_;
};

// The application logger, or its child "quvelalogsync.<child_path>"
// (for example get_logger("sync.job_runner")).
Logger get_logger(std::string_view child_path = {});

// Options of one set-up; the two public entry points fill them in.
struct LoggingSetup {
  bool debug = false;
  int log_files_count = 0;  // rotated files kept; 0 keeps all
  bool prune = false;
  bool syslog_enabled = false;
  std::string syslog_socket_path = std::string(DEFAULT_SYSLOG_SOCKET_PATH);
};

// Fixed start-up logging: file and standard error at INFO, no pruning, no
// syslog. Throws exceptions::LoggerException.
Logger configure_bootstrap_logging(const std::filesystem::path& logs_dir_path);

// Logging as the `log` section asks, replacing the previous handlers (which
// stay in force when this throws exceptions::LoggerException).
Logger configure_app_logging(const config::LogConfig& log_config,
                             const std::filesystem::path& logs_dir_path);

// Lower-level entry used by both set-ups and by tests (syslog socket path).
Logger configure_logging(const LoggingSetup& setup, const std::filesystem::path& logs_dir_path);

// Detaches and closes every handler, in the order attached. No-op when none.
void shutdown_app_logging();

}  // namespace qls::logging
