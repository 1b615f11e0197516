/*
 * Each job passes through two phases: a setup that checks the stored cursors, settles the start
 * times and builds one sender per target, then a loop that fetches one page per endpoint type and
 * has each sender render it to bytes. A setup failure ends that job, a fetch or render failure
 * that endpoint type; both set one shared flag, which becomes the exit status. A cancelled fetch
 * ends the whole run instead. Jobs run one after the other, and those of the same account share an
 * API client.
 */
#include "ops/dry_run.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <memory>
#include <vector>

#include "api_client/log_query.hpp"
#include "api_client/quvela_admin_api_client.hpp"
#include "checkpoint/checkpoint_cursor.hpp"
#include "checkpoint/checkpoint_manager.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "exceptions/exceptions.hpp"
#include "ops/connection_probes.hpp"
#include "siem/sender_factory.hpp"
#include "sync/job_pipeline.hpp"
#include "sync/lookback_check.hpp"
#include "utils/text.hpp"

namespace qls::ops {

namespace {

namespace asio = boost::asio;

using checkpoint::StoredCursors;

// The job's stored checkpoint, checked as a run checks it (its job id and
// fingerprint), without a hold. Throws exceptions::CheckpointException for a
// checkpoint a run would refuse.
std::optional<checkpoint::JobCheckpoint> stored_checkpoint(
    const config::SyncJobsConfig& job, const config::Config& config,
    const checkpoint::CheckpointStore& store) {
  if (!job.checkpoint_enabled) return std::nullopt;
  std::optional<checkpoint::JobCheckpoint> stored = store.peek(job.id);
  // With nothing stored for the job there is no fingerprint to compare, so the empty result goes
  // back unchecked.
  if (stored)
    checkpoint::check_stored_checkpoint(
        *stored, job.id, checkpoint::build_job_fingerprint(job, config.account_of(job)));
  return stored;
}

// The query a run's producer would make first for the endpoint.
api_client::LogQuery first_query(const config::SyncJobsConfig& job,
                                 const config::QuvelaEndpointsConfig& endpoint,
                                 const checkpoint::CheckpointCursorProvider& cursors,
                                 const sync::EndpointStartTimes& starts) {
  // A saved cursor wins over any time: both time arguments are then empty, so no start time
  // competes with it. Without a cursor, the endpoint's entry in `starts` comes before the job's
  // own from_datetime.
  if (auto cursor = cursors.get_endpoint_cursor(endpoint.type))
    return api_client::LogQuery::from_endpoint_config(endpoint, job.per_page, std::nullopt,
                                                      std::nullopt, std::move(cursor));
  const auto start = starts.find(endpoint.type);
  return api_client::LogQuery::from_endpoint_config(
      endpoint, job.per_page, start != starts.end() ? start->second : job.from_datetime);
}

// The type inside an exception_ptr can only be seen by rethrowing it. A system_error with any code
// but operation_aborted is an ordinary failure.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Holds references to dry_run's arguments, so it must not outlive that call; its coroutines run
// inside io.run(), while both are alive.
struct Run {
  const config::Config& config;
  const checkpoint::CheckpointStore& store;
  std::ostream& out;
  std::ostream& err;
  std::vector<std::string> secrets;
  // Not cleared once set, so one bad endpoint type among many still gives exit status 1.
  bool failed = false;

  void fail(const std::string& subject, const std::exception_ptr& error) {
    err << "Dry run failed: " << subject << ": " << describe_probe_failure(error, secrets) << '\n';
    err.flush();
    failed = true;
  }

  asio::awaitable<void> job(api_client::QuvelaAdminAPIClient& client,
                            const config::SyncJobsConfig& job) {
    const std::string subject = "job_id=" + job.id;
    std::unique_ptr<StoredCursors> cursors;
    sync::EndpointStartTimes starts;
    std::vector<std::unique_ptr<siem::LogBatchSender>> senders;
    // Kept apart from exceptions because a refusal is reported in its own words, not as "Dry run
    // failed".
    std::optional<std::string> refusal;
    try {
      cursors = std::make_unique<StoredCursors>(stored_checkpoint(job, config, store));
      sync::LookbackCheck lookback =
          sync::check_lookback(job, *cursors, utils::NaiveDateTime::local_now());
      if (lookback.refused)
        refusal = sync::lookback_refusal_message(job, lookback);
      else
        starts = std::move(lookback.starts);
      // Senders are built before the first fetch, so a target that cannot be set up fails the job
      // before any request is made for it.
      if (!refusal)
        for (const config::TargetConfig* target : job.all_targets())
          senders.push_back(siem::make_sender(*target, {}));
    } catch (...) {
      fail(subject, std::current_exception());
      co_return;
    }
    if (refusal) {
      err << "Synchronization cannot start: " << *refusal << '\n';
      failed = true;
      co_return;
    }
    for (const auto& endpoint : job.quvela_endpoints) {
      // Carries the exception out of the handler, so that the code below can tell a cancellation
      // from a failure of this endpoint type alone.
      std::exception_ptr failure;
      try {
        const api_client::LogPage page =
            co_await client.fetch_log_page(first_query(job, endpoint, *cursors, starts));
        const auto targets = job.all_targets();
        // `senders` was filled from all_targets() in the same order, so targets[i] is the
        // configuration behind senders[i].
        for (std::size_t i = 0; i < senders.size(); ++i) {
          std::vector<std::string> pieces;
          // An empty page is not rendered: `pieces` stays empty and the header shows bytes=0 and
          // cursor=-, even if the page came with a next cursor.
          if (page.records_count() > 0)
            pieces = senders[i]->render_log_batch(siem::LogBatch::from_shared_records(
                job.id, endpoint.type, page.shared_records(), page.next_cursor()));
          std::string header =
              dry_run_header(job.id, endpoint.type, page.records_count(), pieces,
                             page.records_count() > 0 ? page.next_cursor() : std::nullopt);
          // Several targets: one batch each, named.
          if (senders.size() > 1)
            header += fmt::format(" target={}:{}", targets[i]->hostname, targets[i]->port);
          out << header << '\n';
          // Pieces follow each other with no separator, so the header's byte count is what tells a
          // reader where the batch ends.
          for (const auto& piece : pieces) out << piece;
        }
        out.flush();
      } catch (...) {
        failure = std::current_exception();
      }
      // Leaves job() and all() and reaches dry_run as `error`; the remaining endpoint types and
      // jobs are not tried.
      if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
      if (failure)
        fail(fmt::format("{} endpoint_type={}", subject, config::to_text(endpoint.type)), failure);
    }
  }

  asio::awaitable<void> all(const std::vector<const config::SyncJobsConfig*>& jobs) {
    auto executor = co_await asio::this_coro::executor;
    // One client per account, as a run has.
    std::map<std::string, std::unique_ptr<api_client::QuvelaAdminAPIClient>, std::less<>> clients;
    for (const config::SyncJobsConfig* j : jobs) {
      const std::string account(config::Config::account_name(*j));
      auto found = clients.find(account);
      // The first job of an account creates its client; later jobs find it under the same name.
      // The map owns the clients until the last job is done.
      if (found == clients.end())
        found = clients
                    .emplace(account,
                             std::make_unique<api_client::QuvelaAdminAPIClient>(
                                 executor, config.account_of(*j),
                                 api_client::QuvelaAdminAPIClientOptions{
                                     .global_config = config.global_config, .account = account}))
                    .first;
      co_await job(*found->second, *j);
    }
    for (auto& [account, client] : clients) client->aclose();
  }
};

}  // namespace

std::string dry_run_header(const std::string& job_id, config::QuvelaEndpointTypeConfig type,
                           std::size_t records, const std::vector<std::string>& pieces,
                           const std::optional<std::string>& cursor) {
  // Pieces of 120 and 80 bytes give bytes=200 requests=2 request_bytes=120,80. A single piece of
  // 200 gives just bytes=200, as the extra fields would repeat it.
  std::size_t bytes = 0;
  std::string sizes;
  for (const auto& piece : pieces) {
    bytes += piece.size();
    sizes += fmt::format("{}{}", sizes.empty() ? "" : ",", piece.size());
  }
  std::string line =
      fmt::format("# dry-run job_id={} endpoint_type={} records={} bytes={} cursor={}", job_id,
                  config::to_text(type), records, bytes, cursor ? utils::printable(*cursor) : "-");
  if (pieces.size() > 1) line += fmt::format(" requests={} request_bytes={}", pieces.size(), sizes);
  return line;
}

int dry_run(const config::Config& config, const std::optional<std::string>& job_id,
            const checkpoint::CheckpointStore& store, std::ostream& out, std::ostream& err) {
  std::vector<const config::SyncJobsConfig*> jobs;
  // The pointers refer into config.sync_jobs, which the const reference keeps unchanged here
  // during the run.
  for (const auto& job : config.sync_jobs)
    if (!job_id || job.id == *job_id) jobs.push_back(&job);
  if (jobs.empty()) {
    err << "Unknown sync job: " << *job_id << '\n';
    return 1;
  }
  Run run{config, store, out, err, configuration_secrets(config)};
  asio::io_context io;
  std::exception_ptr error;
  // The handler only stores the outcome; io.run() returns once no work is left, so `error` is
  // final when it is read.
  asio::co_spawn(io, run.all(jobs), [&](std::exception_ptr e) { error = e; });
  io.run();
  // Failures already reported through fail() do not come here. What does, such as a cancellation,
  // goes to the caller as an exception, not an exit status.
  if (error) std::rethrow_exception(error);
  return run.failed ? 1 : 0;
}

}  // namespace qls::ops
