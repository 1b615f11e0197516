// The program's own diagnostics set up: one application logger "quvelalogsync"
// owns every handler (log file rotated at UTC midnight, standard error at
// WARNING and above, optional local syslog); components log through child
// loggers named after their module path (utils::get_logger), which share the
// application logger's level and handlers.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/model/config.hpp"
#include "utils/logger.hpp"

namespace qls::logging {

inline constexpr std::string_view APP_LOGGER_NAME = "quvelalogsync";
inline constexpr std::string_view LOG_FILE_NAME = "quvela-log-sync.log";
inline constexpr std::string_view SYSLOG_IDENT = "quvelalogsync: ";
inline constexpr std::string_view DEFAULT_SYSLOG_SOCKET_PATH = "/dev/log";

// Every folder logs through utils::Logger; these names keep the program's
// own spelling of them.
using Level = utils::LogLevel;
using utils::get_logger;
using utils::Logger;

// Options of one set-up; the two public entry points fill them in.
struct LoggingSetup {
  bool debug = false;
  int log_files_count = 0;  // rotated files kept; 0 keeps all
  bool prune = false;
  bool syslog_enabled = false;
  std::string syslog_socket_path = std::string(DEFAULT_SYSLOG_SOCKET_PATH);
  config::LogFormat format = config::LogFormat::TEXT;  // of the file and standard error
};

// Fixed start-up logging: file and standard error at INFO, no pruning, no
// syslog. Throws exceptions::LoggerException.
Logger configure_bootstrap_logging(const std::filesystem::path& logs_dir_path);

// Logging as the `log` section asks, replacing the previous handlers (which
// stay in force when this throws exceptions::LoggerException). With `debug`,
// the process may also dump core again (utils::allow_core_dumps).
Logger configure_app_logging(const config::LogConfig& log_config,
                             const std::filesystem::path& logs_dir_path);

// Lower-level entry used by both set-ups and by tests (syslog socket path).
Logger configure_logging(const LoggingSetup& setup, const std::filesystem::path& logs_dir_path);

// Detaches and closes every handler, in the order attached. No-op when none.
void shutdown_app_logging();

}  // namespace qls::logging
