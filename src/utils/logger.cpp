#include "utils/logger.hpp"

#include <atomic>
#include <mutex>

#include "utils/status_writer.hpp"
#include "utils/time_source.hpp"

namespace qls::utils {

namespace {

// Best-effort notice of a handler that failed; the program goes on.
void report_handler_failure(std::string_view handler, std::string_view what) noexcept {
  try {
    (void)stderr_writer().write_lines(
        fmt::format("--- Logging error ({}) ---\n{}\n", handler, what));
  } catch (...) {
  }
}

// The level, the root name and the handlers, under one lock (the level is
// also read without it, to filter cheaply).
struct Registry {
  std::mutex mutex;
  std::atomic<int> level{static_cast<int>(LogLevel::INFO)};
  std::string root_name;
  LogHandlers handlers;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives static destructors
  return *instance;
}

std::string full_name(std::string_view root, std::string_view child_path) {
  if (child_path.empty()) return std::string(root);
  return fmt::format("{}.{}", root, child_path);
}

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "INFO";
}

std::string Logger::name() const {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return full_name(reg.root_name, child_path_);
}

bool Logger::is_enabled_for(LogLevel level) const noexcept {
  return static_cast<int>(level) >= registry().level.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view message, std::exception_ptr details) const {
  log_error(level, message, std::move(details), true);
}

void Logger::log_error(LogLevel level, std::string_view message, std::exception_ptr error,
                       bool with_details) const {
  if (!is_enabled_for(level)) return;
  const std::exception_ptr details = with_details ? error : nullptr;
  const auto now = real_time().system_now();
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.handlers.empty()) return;
  const std::string name = full_name(reg.root_name, child_path_);
  const LogRecord record{level, name, message, details, now, error};
  for (auto& handler : reg.handlers) {
    if (level < handler->threshold()) continue;
    try {
      handler->emit(record);
    } catch (const std::exception& handler_error) {
      report_handler_failure(handler->name(), handler_error.what());
    } catch (...) {
      report_handler_failure(handler->name(), "unknown error");
    }
  }
}

Logger get_logger(std::string_view child_path) { return Logger(std::string(child_path)); }

void set_root_logger_name(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.root_name = name;
}

void set_log_level(LogLevel level) noexcept {
  registry().level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel log_level() noexcept {
  return static_cast<LogLevel>(registry().level.load(std::memory_order_relaxed));
}

LogHandlers replace_log_handlers(LogHandlers handlers) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The swap waits for a running log() to finish, so no emit() from there is still using the
  // returned handlers when the caller closes them.
  return std::exchange(reg.handlers, std::move(handlers));
}

void add_log_handler(std::unique_ptr<LogHandler> handler) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.handlers.push_back(std::move(handler));
}

}  // namespace qls::utils
