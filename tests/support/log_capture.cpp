/*
 * Swaps the process's log handlers for one that copies each record into memory, and puts the
 * former handlers and level back on destruction. The handler writes to a Store whose mutex lets
 * other threads log while the test reads; text and messages work on the copy that entries takes.
 * Because handlers and level are process-wide, captures must nest, the last one made going first.
 */
#include "support/log_capture.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "exceptions/exceptions.hpp"

namespace qls::test_support {

namespace {

class MemoryHandler final : public utils::LogHandler {
 public:
  MemoryHandler(utils::LogLevel threshold, std::function<void(LogCapture::Entry)> keep)
      : LogHandler(threshold), keep_(std::move(keep)) {}
  std::string_view name() const noexcept override { return "capture"; }
  void emit(const utils::LogRecord& record) override {
    // Name and message are copied into strings of the entry's own, so it does not depend on the
    // record after emit returns.
    keep_(LogCapture::Entry{
        record.level, std::string(record.logger_name), std::string(record.message),
        record.details ? exceptions::error_details(record.details) : std::string()});
  }

 private:
  std::function<void(LogCapture::Entry)> keep_;
};

}  // namespace

LogCapture::LogCapture(bool debug) : store_(std::make_shared<Store>()) {
  const auto level = debug ? utils::LogLevel::DEBUG : utils::LogLevel::INFO;
  utils::LogHandlers handlers;
  // The lambda holds its own shared_ptr, so the Store lives as long as the handler, even past the
  // LogCapture.
  handlers.push_back(std::make_unique<MemoryHandler>(level, [store = store_](Entry entry) {
    std::lock_guard lock(store->mutex);
    store->entries.push_back(std::move(entry));
  }));
  utils::set_root_logger_name("quvelalogsync");
  previous_level_ = utils::log_level();
  utils::set_log_level(level);
  previous_ = utils::replace_log_handlers(std::move(handlers));
}

LogCapture::~LogCapture() {
  utils::replace_log_handlers(std::move(previous_));
  utils::set_log_level(previous_level_);
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(store_->mutex);
  return store_->entries;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->entries.clear();
}

std::string LogCapture::text() const {
  std::string out;
  for (const Entry& entry : entries()) {
    out += fmt::format("{:<8} {} {}\n", utils::log_level_name(entry.level), entry.logger_name,
                       entry.message);
    if (!entry.details.empty()) out += entry.details + "\n";
  }
  return out;
}

std::vector<std::string> LogCapture::messages(const std::string& logger_suffix) const {
  std::vector<std::string> result;
  for (const Entry& entry : entries()) {
    const std::string& name = entry.logger_name;
    // The size test comes first because the subtraction would wrap round for a name shorter than
    // the suffix. An empty suffix matches every name.
    if (name.size() >= logger_suffix.size() &&
        name.compare(name.size() - logger_suffix.size(), logger_suffix.size(), logger_suffix) == 0)
      result.push_back(entry.message);
  }
  return result;
}

}  // namespace qls::test_support
