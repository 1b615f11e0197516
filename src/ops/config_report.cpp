/*
 * Builds a one-line summary per job and prints the outcome of checking a configuration. report_job
 * writes the job's settings, reads its stored checkpoint and hands the cursors it found to the
 * look-back check, whose refusal and warnings travel back in the JobReport. report_configuration
 * prints directory and store problems first, then the reports in configuration order; a problem or
 * a refusal makes the exit status 1, a warning does not.
 */
#include "ops/config_report.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "checkpoint/checkpoint_cursor.hpp"
#include "checkpoint/checkpoint_manager.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "exceptions/exceptions.hpp"
#include "sync/lookback_check.hpp"
#include "utils/safe_directory.hpp"
#include "utils/text.hpp"

namespace qls::ops {

namespace {

using checkpoint::StoredCursors;

std::string endpoint_types(const config::SyncJobsConfig& job) {
  std::string out;
  for (const auto& endpoint : job.quvela_endpoints) {
    if (!out.empty()) out += ',';
    out += config::to_text(endpoint.type);
  }
  return out;
}

}  // namespace

JobReport report_job(const config::SyncJobsConfig& job, const config::QuvelaConfig& quvela,
                     const checkpoint::CheckpointStore& store, const utils::NaiveDateTime& now) {
  JobReport report;
  // A job of a named account says which; one of the quvela section reads as
  // it always has.
  report.line =
      fmt::format("Sync job: id={}{} endpoints={}", job.id,
                  job.account ? " account=" + *job.account : std::string(), endpoint_types(job));
  for (const config::TargetConfig* target : job.all_targets())
    report.line += fmt::format(" target={}:{} protocol={} format={} envelope={}", target->hostname,
                               target->port, config::to_text(target->protocol()),
                               config::to_text(target->format), config::to_text(target->envelope));
  report.line += " checkpoint=";

  // Stays empty when checkpoints are disabled, absent or unusable; the look-back check below then
  // judges the job as one without cursors.
  StoredCursors cursors;
  if (!job.checkpoint_enabled) {
    report.line += "disabled";
  } else {
    try {
      std::optional<checkpoint::JobCheckpoint> stored = store.peek(job.id);
      if (!stored) {
        report.line += "none";
      } else {
        // Must come before the checkpoint is moved into cursors: if this check throws, no cursor
        // of a checkpoint it rejects is used.
        checkpoint::check_stored_checkpoint(*stored, job.id,
                                            checkpoint::build_job_fingerprint(job, quvela));
        cursors.checkpoint = std::move(stored);
        // Built apart from the report line, so that a failure halfway leaves no partial list in
        // front of the error text.
        std::string saved;
        for (const auto& endpoint : job.quvela_endpoints) {
          const auto cursor = cursors.get_endpoint_cursor(endpoint.type);
          // A cursor is the Admin API's text: shown in its printable form.
          saved += fmt::format("{}{}:{}", saved.empty() ? "" : ",", config::to_text(endpoint.type),
                               cursor ? utils::printable(*cursor) : "-");
        }
        report.line += "saved cursors=" + saved;
      }
    } catch (const exceptions::CheckpointException& error) {
      // Drops a checkpoint already taken over, whichever step threw.
      cursors.checkpoint.reset();
      report.line += fmt::format("unusable error={}", error.what());
    }
  }

  const sync::LookbackCheck lookback = sync::check_lookback(job, cursors, now);
  if (lookback.refused) report.lookback_refusal = sync::lookback_refusal_message(job, lookback);
  for (const auto& [type, start] : lookback.starts)
    report.lookback_warnings.push_back(sync::lookback_start_message(job, type, start));
  return report;
}

int report_configuration(const config::Config& config, const std::filesystem::path& logs_dir_path,
                         const checkpoint::CheckpointStore& store, std::ostream& out,
                         std::ostream& err) {
  int status = 0;
  std::vector<std::string> folder_errors;
  if (auto message = utils::unsafe_directory_message("Logs directory", logs_dir_path))
    folder_errors.push_back(std::move(*message));
  for (std::string& message : store.offline_problems(config))
    folder_errors.push_back(std::move(message));
  for (const auto& message : folder_errors) {
    err << message << '\n';
    status = 1;
  }
  // Read once, so that every job's start time is measured against the same moment.
  const utils::NaiveDateTime now = utils::NaiveDateTime::local_now();
  for (const auto& job : config.sync_jobs) {
    const JobReport report = report_job(job, config.account_of(job), store, now);
    out << report.line << '\n';
    for (const auto& warning : report.lookback_warnings) err << warning << '\n';
    // A refusal does not end the loop: the remaining jobs are still reported, and the status stays
    // 1.
    if (report.lookback_refusal) {
      err << "Synchronization cannot start: " << *report.lookback_refusal << '\n';
      status = 1;
    }
  }
  // Two jobs, one of them with only a warning, still end in "sync_jobs=2" here, since warnings
  // leave the status at 0.
  if (status == 0) out << "Configuration is valid: sync_jobs=" << config.sync_jobs.size() << '\n';
  out.flush();
  err.flush();
  return status;
}

}  // namespace qls::ops
