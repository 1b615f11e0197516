// Where a job's checkpoint lives and how a process holds the job exclusively:
// the one seam between the engine and a checkpoint store. The files in the
// checkpoints directory are one store (file_checkpoint_store.hpp); a store
// shared by several processes fits the same contract:
//
// - A job runs only while its runner owns a JobHold that the store handed out
//   for it (acquire_hold). Dropping the hold lets the job go; every save of
//   the job has ended before its runner drops it.
// - Loading and saving go through the hold. A save is fenced: the store may
//   refuse it because the hold is no longer this process's (another holder
//   may have the job), and then throws exceptions::JobHoldLostError. The
//   runner then stops the job at once, does not count the batch and does not
//   retry the save; the job runs again only after a new acquire_hold.
// - A hold may be lost at any time (is_valid() turns false, wait_lost()
//   returns): the runner checks it before it sends each batch and stops the
//   job at once when it is lost. A store may also ask a job to let go at its
//   next safe point (wait_release_requested()): the runner ends the job
//   between two batches, its last cursor saved, and drops the hold.
// - Every member is used on the event loop's thread; the awaitables resume
//   there. A store may run blocking work on threads of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_model.hpp"
#include "config/model/config.hpp"

namespace qls::checkpoint {

// A job's exclusive hold, as long as the object lives (it lets go in its
// destructor, which never throws).
class JobHold {
 public:
  virtual ~JobHold() = default;

  virtual const std::string& job_id() const noexcept = 0;

  // False once the hold is no longer this process's. Never throws; cheap
  // enough to be asked before every batch.
  virtual bool is_valid() const noexcept = 0;

  // Returns once the hold is lost (never, for a hold that cannot be lost).
  // A cancellation of the waiting coroutine passes through.
  virtual boost::asio::awaitable<void> wait_lost() = 0;

  // Returns once the store asks the job to let go at its next safe point
  // (never, for a store that does not move jobs). Cancellation passes through.
  virtual boost::asio::awaitable<void> wait_release_requested() = 0;
};

// One check --test-connections runs against a store: `name` is the probe
// line's subject ("endpoint=..."), run() throws the failure.
struct CheckpointStoreProbe {
  std::string name;
  std::function<boost::asio::awaitable<void>()> run;
};

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;

  // Takes the job's exclusive hold. A job without checkpointing
  // (`checkpoint_enabled` false) gets a hold too; whether it holds anything
  // is the store's choice (the files take none). Throws
  // exceptions::CheckpointException when another holder has the job or the
  // store cannot be used; the runner logs it and tries again after the job's
  // interval. A store may wait until the hold is granted.
  virtual boost::asio::awaitable<std::unique_ptr<JobHold>> acquire_hold(
      std::string_view job_id, bool checkpoint_enabled) = 0;

  // The job's stored checkpoint, or absent when it has none, read under its
  // hold. Throws exceptions::CheckpointException.
  virtual boost::asio::awaitable<std::optional<JobCheckpoint>> load(JobHold& hold) = 0;

  // Persists the whole record for the hold's job, replacing what was stored;
  // on failure the stored record is unchanged. Refused because the hold is
  // no longer this process's: exceptions::JobHoldLostError; any other
  // failure: exceptions::CheckpointException. The runner never cancels a
  // save: it may stop waiting, and awaits the save's end before dropping the
  // hold.
  virtual boost::asio::awaitable<void> save(JobHold& hold, const JobCheckpoint& checkpoint) = 0;

  // What --validate reports: the job's checkpoint as far as it can be read
  // without a hold, without the network and without writing or creating
  // anything; absent when there is none. Throws exceptions::CheckpointException
  // when what is there cannot be read or decoded.
  virtual std::optional<JobCheckpoint> peek(std::string_view job_id) const = 0;

  // What --validate reports as start-up errors of the store itself, read
  // without the network and without writing anything (for files: a
  // checkpoints folder that is not safe, when a job of `config` uses it).
  virtual std::vector<std::string> offline_problems(const config::Config& config) const = 0;

  // The checks --test-connections runs against the store (none for files).
  virtual std::vector<CheckpointStoreProbe> connection_probes() const = 0;
};

}  // namespace qls::checkpoint
