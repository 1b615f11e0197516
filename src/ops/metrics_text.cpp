/*
 * Turns a snapshot of the run's counts into exposition text, and into a health verdict with a JSON
 * body. Exposition gathers the text: family() writes the header lines and remembers the name, and
 * the sample() calls after it print under that name until the next family(). The renderers mostly
 * walk the configured jobs and look up the statistics of each, so a job that has not begun shows
 * zeros in some families and has no line in others. check_health() walks the same jobs and gathers
 * the ids of the failing ones. Nothing is kept between calls; the time comes in as `now`.
 */
#include "ops/metrics_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "definitions.hpp"
#include "utils/json_value.hpp"

namespace qls::ops {

namespace {

using sync::EndpointDelivery;
using sync::JobStatistics;
using SystemTime = sync::RunStatistics::SystemTime;

// A label value with backslash, double quote and line feed escaped.
std::string label(std::string_view value) {
  std::string out;
  // Callers pass raw text and put the result between double quotes. Escaping must happen once: a
  // value a"b becomes a\"b here, and a second pass would escape that backslash too. Without it a
  // quote in a job id would end the label value early and make the line unreadable to the scraper.
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The conversion to a double keeps fractions of a second: 1500 ms after the epoch gives 1.5.
double seconds_since_epoch(SystemTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Builds the text in one string. Call family() before the first sample(), and finish a family's
// samples before opening the next, as the format wants the lines of one family in a single group.
class Exposition {
 public:
  // The header lines are written even if no sample follows, so a family whose samples are still
  // absent is announced all the same.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP quvela_log_sync_{} {}\n# TYPE quvela_log_sync_{} {}\n", name, help,
                        name, type);
    name_ = name;
  }
  // `labels` is the finished inside of the braces, already escaped; when it is empty the braces go
  // too. Under the family cycles_total, the labels job="a" and the value 3 give
  // quvela_log_sync_cycles_total{job="a"} 3.
  void sample(std::string_view labels, double value) {
    out_ += fmt::format("quvela_log_sync_{}{}{}{} {}\n", name_, labels.empty() ? "" : "{", labels,
                        labels.empty() ? "" : "}", value);
  }
  // Counts have an overload of their own so that large ones are printed digit for digit and not
  // rounded through a double. A plain int argument would be ambiguous between the two overloads,
  // which is why callers write std::uint64_t{1} or cast.
  void sample(std::string_view labels, std::uint64_t value) {
    out_ += fmt::format("quvela_log_sync_{}{}{}{} {}\n", name_, labels.empty() ? "" : "{", labels,
                        labels.empty() ? "" : "}", value);
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  // The current family's name without the prefix; sample() adds the prefix itself.
  std::string name_;
};

// Returns the pair without braces, so that callers can append further pairs such as
// ,result="failed" before handing it to sample().
std::string job_label(const std::string& job_id) {
  return fmt::format("job=\"{}\"", label(job_id));
}

std::string endpoint_labels(const std::string& job_id, config::QuvelaEndpointTypeConfig type) {
  return fmt::format("job=\"{}\",endpoint_type=\"{}\"", label(job_id), config::to_text(type));
}

// The job's totals for one endpoint type (zeros before anything arrived).
EndpointDelivery totals(const JobStatistics* job, config::QuvelaEndpointTypeConfig type) {
  // A job without statistics and a job that has none for this type give the same zeros, so callers
  // need not tell the two cases apart.
  if (!job) return {};
  const auto it = job->total_deliveries().find(type);
  return it == job->total_deliveries().end() ? EndpointDelivery{} : it->second;
}

}  // namespace

// Takes a single snapshot for the whole text, so that the families describe the same moment.
std::string render_metrics(const sync::RunStatistics& statistics,
                           const std::vector<config::SyncJobsConfig>& jobs, SystemTime now) {
  return render_metrics(statistics.snapshot(), jobs, now);
}

// Passes no checkpoint store, so the verdict covers the configured jobs without regard to which
// instance holds them.
HealthReport check_health(const sync::RunStatistics& statistics,
                          const std::vector<config::SyncJobsConfig>& jobs, SystemTime now) {
  return check_health(statistics.snapshot(), jobs, now);
}

std::string render_metrics(const sync::RunStatistics::Snapshot& statistics,
                           const std::vector<config::SyncJobsConfig>& jobs, SystemTime now) {
  Exposition e;
  e.family("build_info", "gauge", "Always 1; the version of the running program as a label.");
  e.sample(fmt::format("version=\"{}\"", label(APP_VERSION)), std::uint64_t{1});
  e.family("process_start_time_seconds", "gauge",
           "Start time of the process, in seconds since the Unix epoch.");
  e.sample("", seconds_since_epoch(statistics.start_time));

  struct Count {
    const char* name;
    const char* help;
    std::uint64_t EndpointDelivery::*member;
  };
  // The three counters differ in name, help and the member they read, so a pointer to member lets
  // one loop serve them. The family is the outer loop and the jobs the inner one, which keeps a
  // family's samples together.
  for (const Count& count :
       {Count{"records_delivered_total", "Records delivered to the target.",
              &EndpointDelivery::records},
        Count{"pages_delivered_total", "Admin API pages delivered to the target.",
              &EndpointDelivery::pages},
        Count{"bytes_delivered_total", "Bytes written to the target, line ends included.",
              &EndpointDelivery::bytes}}) {
    e.family(count.name, "counter", count.help);
    for (const auto& job : jobs)
      for (const auto& endpoint : job.quvela_endpoints)
        e.sample(endpoint_labels(job.id, endpoint.type),
                 totals(statistics.find_job(job.id), endpoint.type).*count.member);
  }

  e.family("newest_record_age_seconds", "gauge",
           "Age of the newest delivered record's createdAt (absent until one was delivered).");
  for (const auto& job : jobs)
    for (const auto& endpoint : job.quvela_endpoints) {
      // The line is left out while there is no newest record, since an age of 0 would read as
      // perfectly fresh. A record created 90.5 seconds before `now` gives 90.5; a createdAt ahead
      // of `now` gives a negative age, as nothing clamps it.
      const auto delivery = totals(statistics.find_job(job.id), endpoint.type);
      if (delivery.newest_created_at)
        e.sample(endpoint_labels(job.id, endpoint.type),
                 std::chrono::duration<double>(now - *delivery.newest_created_at).count());
    }

  e.family("cycles_total", "counter", "Job cycles started.");
  for (const auto& job : jobs) {
    const JobStatistics* s = statistics.find_job(job.id);
    // A job without statistics still gets a 0 here, unlike in the failure families below, where a
    // series appears once its error type has been counted.
    e.sample(job_label(job.id), s ? s->cycles_started() : std::uint64_t{0});
  }
  e.family("cycle_failures_total", "counter", "Job cycles that failed, by error type.");
  for (const auto& job : jobs)
    if (const JobStatistics* s = statistics.find_job(job.id))
      for (const auto& [type, n] : s->cycle_failures())
        e.sample(fmt::format("{},error_type=\"{}\"", job_label(job.id), label(type)), n);
  e.family("batch_failures_total", "counter",
           "Batches whose delivery or cursor save failed, by error type.");
  for (const auto& job : jobs)
    if (const JobStatistics* s = statistics.find_job(job.id))
      for (const auto& [type, n] : s->batch_failures())
        e.sample(fmt::format("{},error_type=\"{}\"", job_label(job.id), label(type)), n);
  e.family("last_successful_cycle_timestamp_seconds", "gauge",
           "End of the job's last successful cycle, in seconds since the Unix epoch (absent "
           "until one succeeded).");
  for (const auto& job : jobs)
    if (const JobStatistics* s = statistics.find_job(job.id); s && s->last_success())
      e.sample(job_label(job.id), seconds_since_epoch(*s->last_success()));
  e.family("last_checkpoint_save_timestamp_seconds", "gauge",
           "When the job last saved a delivered batch's cursor in its checkpoint, in seconds "
           "since the Unix epoch (absent until one was saved in this run).");
  for (const auto& job : jobs)
    if (const JobStatistics* s = statistics.find_job(job.id); s && s->last_checkpoint_save())
      e.sample(job_label(job.id), seconds_since_epoch(*s->last_checkpoint_save()));
  e.family("queue_depth", "gauge", "Batches read from the Admin API and waiting for delivery.");
  for (const auto& job : jobs) {
    const JobStatistics* s = statistics.find_job(job.id);
    e.sample(job_label(job.id), static_cast<std::uint64_t>(s ? s->queue_depth() : 0));
  }

  // HTTP targets' own counts: only for configurations that have one.
  const auto http_jobs = [&jobs] {
    // Holds pointers into `jobs`, which is valid because the list is not used beyond this call.
    std::vector<const config::SyncJobsConfig*> out;
    for (const auto& job : jobs)
      if (job.target.protocol() == config::ServerProtocol::HTTP) out.push_back(&job);
    return out;
  }();
  if (!http_jobs.empty()) {
    e.family("target_requests_total", "counter",
             "HTTP target request attempts by HTTP status (\"error\": no response).");
    for (const auto* job : http_jobs)
      if (const JobStatistics* s = statistics.find_job(job->id))
        for (const auto& [status, n] : s->sender()->requests())
          e.sample(fmt::format("{},status=\"{}\"", job_label(job->id), label(status)), n);
    e.family("target_acknowledgement_waits_total", "counter",
             "Waits for a HEC target's acknowledgements, by result (acknowledged, timed_out).");
    for (const auto* job : http_jobs)
      if (const JobStatistics* s = statistics.find_job(job->id)) {
        // Both results are written whatever their value, while the request series above appear as
        // their status turns up in the map.
        e.sample(job_label(job->id) + ",result=\"acknowledged\"",
                 s->sender()->acknowledged_waits());
        e.sample(job_label(job->id) + ",result=\"timed_out\"", s->sender()->timed_out_waits());
      }
    e.family("target_acknowledgement_wait_seconds_total", "counter",
             "Seconds spent waiting for a HEC target's acknowledgements.");
    for (const auto* job : http_jobs)
      if (const JobStatistics* s = statistics.find_job(job->id))
        e.sample(job_label(job->id), s->sender()->acknowledgement_wait_seconds());
  }

  // Each target of a job with several: only for configurations that have one.
  const auto fan_out_jobs = [&jobs] {
    std::vector<const config::SyncJobsConfig*> out;
    for (const auto& job : jobs)
      if (!job.more_targets.empty()) out.push_back(&job);
    return out;
  }();
  if (!fan_out_jobs.empty()) {
    const auto target_label = [](const config::SyncJobsConfig& job,
                                 const config::TargetConfig& target) {
      // The label shows host and port, so host siem1 with port 514 gives target="siem1:514".
      // counts() below looks up the same host:port text but unescaped; change the two together, or
      // a target would be labelled one way and searched for in another.
      return fmt::format("{},target=\"{}\"", job_label(job.id),
                         label(fmt::format("{}:{}", target.hostname, target.port)));
    };
    const auto counts = [&statistics](const config::SyncJobsConfig& job,
                                      const config::TargetConfig& target) {
      const JobStatistics* s = statistics.find_job(job.id);
      if (!s) return siem::SenderStatistics::TargetCounts{};
      const auto it =
          s->sender()->targets().find(fmt::format("{}:{}", target.hostname, target.port));
      // A target that has no entry yet gives zeros, so its series exist before its first batch.
      return it == s->sender()->targets().end() ? siem::SenderStatistics::TargetCounts{}
                                                : it->second;
    };
    e.family("target_batches_total", "counter",
             "Batches of a job with several targets, by target and result (delivered, failed).");
    for (const auto* job : fan_out_jobs)
      for (const config::TargetConfig* target : job->all_targets()) {
        const auto c = counts(*job, *target);
        e.sample(target_label(*job, *target) + ",result=\"delivered\"", c.delivered_batches);
        e.sample(target_label(*job, *target) + ",result=\"failed\"", c.failed_batches);
      }
    e.family("target_bytes_delivered_total", "counter",
             "Bytes written to each target of a job with several, in the batches it took.");
    // A second pass over the same targets, because these samples belong to another family and must
    // not be mixed with the batches above.
    for (const auto* job : fan_out_jobs)
      for (const config::TargetConfig* target : job->all_targets())
        e.sample(target_label(*job, *target), counts(*job, *target).bytes);
  }

  e.family("api_requests_total", "counter",
           "Admin API request attempts by endpoint type and HTTP status (\"error\": no "
           "response).");
  // A named account's series carry its name; the quvela section's keep the
  // labels they always had.
  const auto account_label = [&](const std::string& account, bool more) {
    // `more` says whether other pairs follow and so whether a comma is needed. For an account eu
    // it gives account="eu", with the comma in api_requests_total and without it in
    // api_retries_total. An empty account gives an empty string, and sample() then leaves out the
    // braces.
    return account.empty() ? std::string()
                           : fmt::format("account=\"{}\"{}", label(account), more ? "," : "");
  };
  // These two families follow the snapshot's own maps and not `jobs`, because requests are counted
  // by account and not by job.
  for (const auto& [key, n] : statistics.api_requests)
    e.sample(fmt::format("{}endpoint_type=\"{}\",status=\"{}\"", account_label(key.account, true),
                         label(key.endpoint_type), label(key.status)),
             n);
  e.family("api_retries_total", "counter", "Admin API request attempts that were retried.");
  // With no retry counted yet, an unlabelled 0 is written so that the counter has a sample from
  // the first scrape.
  if (statistics.api_retries.empty()) e.sample("", std::uint64_t{0});
  for (const auto& [account, n] : statistics.api_retries)
    e.sample(account_label(account, false), n);
  return e.take();
}

// Labels each sample with the instance, so that the series of several instances stay apart. The
// text ends with a line feed, like that of render_metrics(), so the two can be joined as they are.
std::string render_fleet_metrics(const checkpoint::CheckpointStoreStatus::Snapshot& store) {
  Exposition e;
  const std::string instance = fmt::format("instance=\"{}\"", label(store.instance_id));
  e.family("fleet_jobs_held", "gauge", "Jobs this instance holds in the fleet.");
  e.sample(instance, static_cast<std::uint64_t>(store.held.size()));
  e.family("fleet_hold_acquisitions_total", "counter", "Job holds this instance took.");
  e.sample(instance, store.hold_acquisitions);
  e.family("fleet_hold_losses_total", "counter",
           "Job holds this instance ended, by reason (handed_over, released, lease_expired, "
           "keepalive_deadline, lock_gone, save_refused).");
  // Reasons come from the map, so one that has not occurred yet has no series.
  for (const auto& [reason, n] : store.hold_losses)
    e.sample(fmt::format("{},reason=\"{}\"", instance, label(reason)), n);
  e.family("fleet_refused_saves_total", "counter",
           "Checkpoint saves etcd refused because another instance holds the job.");
  e.sample(instance, store.refused_saves);
  e.family("fleet_etcd_request_errors_total", "counter", "Failed etcd requests, by kind.");
  for (const auto& [kind, n] : store.request_errors)
    e.sample(fmt::format("{},kind=\"{}\"", instance, label(kind)), n);
  e.family("fleet_last_keepalive_timestamp_seconds", "gauge",
           "Time of the last successful keep-alive of this instance's lease, in seconds since the "
           "Unix epoch (absent until one succeeded).");
  if (store.last_keepalive) e.sample(instance, seconds_since_epoch(*store.last_keepalive));
  return e.take();
}

HealthReport check_health(const sync::RunStatistics::Snapshot& statistics,
                          const std::vector<config::SyncJobsConfig>& jobs, SystemTime now,
                          const checkpoint::CheckpointStoreStatus::Snapshot* store) {
  utils::json::Array failing;
  for (const auto& job : jobs) {
    // Two intervals leave room for one late cycle: an interval of 60 seconds gives a bound of 120,
    // so a success 120 seconds old still passes and one 121 seconds old does not.
    const auto bound = std::chrono::seconds(2 * job.interval);
    const JobStatistics* s = statistics.find_job(job.id);
    if (!s) continue;  // not started yet
    SystemTime since = s->started_at();
    if (store) {
      // Another instance's job is that instance's to report.
      const auto held = store->held.find(job.id);
      if (held == store->held.end()) continue;
      // A job taken over from another instance gets a full bound from the moment of the hold.
      // Started at 10:00 and held since 10:30 with an interval of 5 minutes, it has until 10:40 to
      // succeed.
      since = std::max(since, held->second);
    }
    bool ok = false;
    // The order of the cases matters. A failed last cycle fails the job at once, however recent
    // its last success. With a store, a success from before the current hold does not count, and
    // the job is judged by `since` as if it had not succeeded yet.
    if (s->last_cycle_failed())
      ok = false;
    else if (s->last_success() && (!store || *s->last_success() >= since))
      ok = now - *s->last_success() <= bound;
    else
      ok = now - since <= bound;
    if (!ok) failing.emplace_back(job.id);
  }
  const bool store_failing = store && store->unavailable_cause;
  // A store that cannot be used fails the check even when no job does; the body then carries an
  // empty failing_jobs array beside the cause.
  if (failing.empty() && !store_failing) return {true, R"({"status":"ok"})"};
  utils::json::Object body{{"status", utils::json::Value("failing")},
                           {"failing_jobs", std::move(failing)}};
  if (store_failing)
    body.emplace_back("checkpoint_store", utils::json::Value(*store->unavailable_cause));
  return {false, utils::json::write(utils::json::Value(std::move(body)))};
}

}  // namespace qls::ops
