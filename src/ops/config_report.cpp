#include "ops/config_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "checkpoint/checkpoint_manager.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "exceptions/exceptions.hpp"
#include "sync/job_pipeline.hpp"
#include "utils/safe_directory.hpp"
#include "utils/text.hpp"

namespace qls::ops {

namespace {

namespace fs = std::filesystem;

// A provider that knows no cursor: what a job without a usable checkpoint
// starts from.
class NoCursors final : public checkpoint::CheckpointCursorProvider {
 public:
  std::optional<std::string> get_endpoint_cursor(config::QuvelaEndpointTypeConfig) const override {
    return std::nullopt;
  }
};

std::string endpoint_types(const config::SyncJobsConfig& job) {
  std::string out;
  for (const auto& endpoint : job.quvela_endpoints) {
    if (!out.empty()) out += ',';
    out += config::to_text(endpoint.type);
  }
  return out;
}

// A dangling link counts as no checkpoint, as the storage's load has it.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::string describe_job(const config::SyncJobsConfig& job, const config::QuvelaConfig& quvela,
                         const fs::path& checkpoints_dir_path, std::string& lookback_error,
                         std::vector<std::string>* lookback_warnings) {
  const auto& target = job.target;
  std::string line = fmt::format(
      "Sync job: id={} endpoints={} target={}:{} protocol={} format={} envelope={} checkpoint=",
      job.id, endpoint_types(job), target.hostname, target.port, config::to_text(target.protocol()),
      config::to_text(target.format), config::to_text(target.envelope));

  // The storage creates the directory when it loads; only an existing file
  // is read, so nothing appears on disk.
  checkpoint::FileCheckpointStorage storage(checkpoints_dir_path);
  std::unique_ptr<checkpoint::CheckpointManager> manager;
  NoCursors no_cursors;
  const checkpoint::CheckpointCursorProvider* cursors = &no_cursors;
  if (!job.checkpoint_enabled) {
    line += "disabled";
  } else if (!file_exists(storage.checkpoint_file_path(job.id))) {
    line += "none";
  } else {
    try {
      manager = std::make_unique<checkpoint::CheckpointManager>(
          job.id, checkpoint::build_job_fingerprint(job, quvela), storage);
      cursors = manager.get();
      std::string saved;
      for (const auto& endpoint : job.quvela_endpoints) {
        const auto cursor = manager->get_endpoint_cursor(endpoint.type);
        // A cursor is the Admin API's text: shown in its printable form.
        saved += fmt::format("{}{}:{}", saved.empty() ? "" : ",", config::to_text(endpoint.type),
                             cursor ? utils::printable(*cursor) : "-");
      }
      line += "saved cursors=" + saved;
    } catch (const exceptions::CheckpointException& error) {
      line += fmt::format("unusable error={}", error.what());
    }
  }

  lookback_error.clear();
  try {
    const auto starts = sync::_validate_from_datetime_checkpoint_coverage(job, *cursors);
    if (lookback_warnings)
      for (const auto& [type, start] : starts)
        lookback_warnings->push_back(sync::_lookback_start_message(job, type, start));
  } catch (const exceptions::LogLookbackExceededException& error) {
    lookback_error = error.what();
  }
  return line;
}

int report_configuration(const config::Config& config, const fs::path& logs_dir_path,
                         const fs::path& checkpoints_dir_path, std::ostream& out,
                         std::ostream& err) {
  int status = 0;
  std::vector<std::optional<std::string>> folder_errors = {
      utils::unsafe_directory_message("Logs directory", logs_dir_path)};
  if (config.checkpoint_store.kind == config::CheckpointStoreKind::FILES &&
      std::any_of(config.sync_jobs.begin(), config.sync_jobs.end(),
                  [](const auto& job) { return job.checkpoint_enabled; }))
    folder_errors.push_back(
        utils::unsafe_directory_message("Checkpoints directory", checkpoints_dir_path));
  for (const auto& message : folder_errors) {
    if (!message) continue;
    err << *message << '\n';
    status = 1;
  }
  for (const auto& job : config.sync_jobs) {
    std::string lookback_error;
    std::vector<std::string> lookback_warnings;
    out << describe_job(job, config.quvela, checkpoints_dir_path, lookback_error,
                        &lookback_warnings)
        << '\n';
    for (const auto& warning : lookback_warnings) err << warning << '\n';
    if (!lookback_error.empty()) {
      err << "Synchronization cannot start: " << lookback_error << '\n';
      status = 1;
    }
  }
  if (status == 0) out << "Configuration is valid: sync_jobs=" << config.sync_jobs.size() << '\n';
  out.flush();
  err.flush();
  return status;
}

}  // namespace qls::ops
