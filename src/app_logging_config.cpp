/*
 * Sets up the process-wide log handlers: a rotating file, standard error and, when enabled,
 * syslog. configure_logging does the work for both the bootstrap and the configured variant. It
 * checks the directory and builds the file and stderr handlers before touching the installed ones,
 * so a failure there leaves the previous logging in place. Pruning and syslog come after the swap,
 * because their problems are only logged as warnings through the new handlers. The shared state is
 * the handler list kept in utils, which shutdown_app_logging empties.
 */
#include "app_logging_config.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "log_lines.hpp"
#include "utils/fd.hpp"
#include "utils/journal_stream.hpp"
#include "utils/process_hardening.hpp"
#include "utils/rotating_file_handler.hpp"
#include "utils/safe_directory.hpp"
#include "utils/status_writer.hpp"
#include "utils/syslog_socket.hpp"
#include "utils/time_source.hpp"

namespace qls::logging {

namespace fs = std::filesystem;

namespace {

using utils::LogHandler;
using utils::LogRecord;

// The line of the log file and standard error in the configured format.
std::string format_line(const LogRecord& record, config::LogFormat format) {
  return format == config::LogFormat::JSON ? format_json_line(record) : format_text_line(record);
}

constexpr int SYSLOG_FACILITY_USER = 1;

class FileHandler final : public LogHandler {
 public:
  FileHandler(Level threshold, fs::path path, int backup_count, config::LogFormat format)
      : LogHandler(threshold),
        file_(std::move(path), backup_count, utils::real_time().system_now()),
        format_(format) {}
  std::string_view name() const noexcept override { return "file"; }
  void emit(const LogRecord& record) override {
    // Passes the record's own time rather than a new clock reading, so the file can go by when the
    // event was logged.
    file_.write(format_line(record, format_), record.time);
  }
  void close() noexcept override { file_.close(); }

 private:
  utils::DailyRotatingFile file_;
  config::LogFormat format_;
};

// Standard error; when it is the journal's stream, each line starts with the
// record's priority, which journald reads and strips.
class StderrHandler final : public LogHandler {
 public:
  // The threshold stays at WARNING even in debug mode. The journal check is made once, so a later
  // redirection of standard error goes unnoticed.
  explicit StderrHandler(config::LogFormat format)
      : LogHandler(Level::WARNING),
        format_(format),
        journal_(utils::is_journal_stream(STDERR_FILENO)) {}
  std::string_view name() const noexcept override { return "stderr"; }
  // Through the writer that a progress status shares, so that a line is put
  // above the status rather than into it; without a status, the bytes are
  // written as they are.
  void emit(const LogRecord& record) override {
    std::string line = format_line(record, format_);
    if (journal_) line = with_journal_priority(line, record.level);
    // A nonzero result is an errno value, which leaves emit as an exception.
    if (const int error = utils::stderr_writer().write_lines(line))
      utils::throw_errno(error, "Cannot write to stderr");
  }

 private:
  config::LogFormat format_;
  bool journal_;
};

// Has no format setting: syslog gets the text body even when the file and standard error use JSON.
class SyslogHandler final : public LogHandler {
 public:
  SyslogHandler(Level threshold, std::string socket_path)
      : LogHandler(threshold), socket_(std::move(socket_path)) {}
  std::string_view name() const noexcept override { return "syslog"; }
  void emit(const LogRecord& record) override {
    // A syslog priority is facility times 8 plus severity: severity 3 gives 1 * 8 + 3 = 11, sent
    // as "<11>".
    int priority = SYSLOG_FACILITY_USER * 8 + syslog_severity(record.level);
    socket_.send(fmt::format("<{}>{}{}", priority, SYSLOG_IDENT, format_text_body(record)));
  }
  void close() noexcept override { socket_.close(); }

 private:
  utils::UnixSyslogSocket socket_;
};

// Closes every handler before destroying any, and leaves the list empty.
void close_all(utils::LogHandlers& handlers) noexcept {
  for (auto& handler : handlers) handler->close();
  handlers.clear();
}

void prepare_logs_dir(const fs::path& logs_dir_path) {
  // The error is not acted on until the status is known, since both lead to the same message
  // below.
  const std::error_code ec = utils::create_private_directories(logs_dir_path);
  std::error_code status_ec;
  auto status = fs::status(logs_dir_path, status_ec);
  if (ec || (fs::exists(status) && !fs::is_directory(status)))
    throw exceptions::LoggerException("Cannot create logs directory: " + logs_dir_path.string());
  // Reached without a creation error when the path has vanished or its status cannot be read.
  if (!fs::is_directory(status))
    throw exceptions::LoggerException("Logs path is not a directory: " + logs_dir_path.string());
  if (auto message = utils::unsafe_directory_message("Logs directory", logs_dir_path))
    throw exceptions::LoggerException(std::move(*message));
}

// Gives, for example, "[Errno 13] Permission denied: '/logs/a'".
std::string os_error_text(const std::error_code& ec, const fs::path& path) {
  return fmt::format("[Errno {}] {}: '{}'", ec.value(), ec.message(), path.string());
}

// Never fails the caller over a file error: if listing fails, nothing is deleted, and a copy that
// cannot be deleted does not stop the others.
void prune_expired_files(const fs::path& logs_dir_path, int keep, const Logger& logger) {
  std::vector<fs::path> expired;
  try {
    expired = utils::expired_dated_copies(logs_dir_path, LOG_FILE_NAME, keep);
  } catch (const fs::filesystem_error& error) {
    logger.warning("Cannot remove expired application log file: {}",
                   os_error_text(error.code(), error.path1()));
    return;
  }
  for (const auto& path : expired) {
    // ENOENT is ignored because a copy that is already gone, perhaps removed by another process,
    // is the wanted result.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      logger.warning("Cannot remove expired application log file: {}",
                     os_error_text(std::error_code(errno, std::generic_category()), path));
  }
}

}  // namespace

Logger configure_logging(const LoggingSetup& setup, const fs::path& logs_dir_path) {
  prepare_logs_dir(logs_dir_path);

  Level level = setup.debug ? Level::DEBUG : Level::INFO;
  std::unique_ptr<LogHandler> file_handler;
  // Opening the file can fail, so it is done while the old handlers are still installed. The
  // system error is kept as the cause.
  try {
    file_handler = std::make_unique<FileHandler>(level, logs_dir_path / LOG_FILE_NAME,
                                                 setup.log_files_count, setup.format);
  } catch (const std::system_error& error) {
    throw exceptions::LoggerException(
        "Cannot create application log file in directory: " + logs_dir_path.string(),
        std::make_exception_ptr(error));
  }
  utils::LogHandlers handlers;
  handlers.push_back(std::move(file_handler));
  handlers.push_back(std::make_unique<StderrHandler>(setup.format));

  utils::set_root_logger_name(APP_LOGGER_NAME);
  // Takes the old handlers out before closing them, so that no record is routed to a closed one.
  // The level then changes while the list is empty, and only afterwards do the new handlers go in.
  auto previous = utils::replace_log_handlers({});
  close_all(previous);
  utils::set_log_level(level);
  utils::replace_log_handlers(std::move(handlers));

  Logger logger = get_logger();
  // A count of 0 turns pruning off, whatever the prune flag says.
  if (setup.prune && setup.log_files_count > 0)
    prune_expired_files(logs_dir_path, setup.log_files_count, logger);

  // Added last, so that a failure here can be reported through the file and standard error, and
  // logging goes on without syslog.
  if (setup.syslog_enabled) {
    try {
      utils::add_log_handler(std::make_unique<SyslogHandler>(level, setup.syslog_socket_path));
    } catch (const std::exception& error) {
      logger.warning("Cannot configure syslog app logging: {}", error.what());
    }
  }
  return logger;
}

// Needs no configuration, as it takes the LoggingSetup defaults; a later configure_app_logging
// replaces these handlers.
Logger configure_bootstrap_logging(const fs::path& logs_dir_path) {
  return configure_logging(LoggingSetup{}, logs_dir_path);
}

Logger configure_app_logging(const config::LogConfig& log_config, const fs::path& logs_dir_path) {
  LoggingSetup setup;
  setup.debug = log_config.debug;
  setup.log_files_count = static_cast<int>(log_config.log_files_count);
  setup.prune = true;
  setup.syslog_enabled = log_config.syslog_enabled;
  setup.format = log_config.format;
  // May throw, in which case the core dump setting below stays untouched.
  Logger logger = configure_logging(setup, logs_dir_path);
  // An operator who debugs the program may want its core file.
  if (log_config.debug) utils::allow_core_dumps();
  return logger;
}

// Records logged afterwards reach no handler. A second call finds an empty list and does nothing.
void shutdown_app_logging() {
  auto handlers = utils::replace_log_handlers({});
  close_all(handlers);
}

}  // namespace qls::logging
