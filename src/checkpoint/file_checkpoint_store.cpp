/*
 * Keeps job checkpoints in files behind a coroutine interface. A job first obtains a hold, which
 * owns its file lock, if it has one, and then passes that hold to load and save. Locking, load and
 * peek do their file work on the calling thread; a save goes to a thread pool that the destructor
 * joins.
 */
#include "checkpoint/file_checkpoint_store.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "checkpoint/file_checkpoint_lock.hpp"
#include "utils/offload.hpp"
#include "utils/safe_directory.hpp"
#include "utils/wake_flag.hpp"

namespace qls::checkpoint {

namespace {

// A file lock, or nothing for a job without checkpointing; neither is ever
// lost nor asked back.
class FileJobHold final : public JobHold {
 public:
  FileJobHold(std::string job_id, std::optional<FileCheckpointLock> lock,
              const boost::asio::any_io_executor& executor)
      : job_id_(std::move(job_id)), lock_(std::move(lock)), never_(executor) {}

  const std::string& job_id() const noexcept override { return job_id_; }
  bool is_valid() const noexcept override { return true; }
  boost::asio::awaitable<void> wait_lost() override { return never_.wait(); }
  boost::asio::awaitable<void> wait_release_requested() override { return never_.wait(); }

 private:
  std::string job_id_;
  std::optional<FileCheckpointLock> lock_;  // released by its destructor
  utils::WakeFlag never_;                   // never raised
};

}  // namespace

// A count of 0 becomes 1, since a pool without threads would never run a save.
FileCheckpointStore::FileCheckpointStore(const std::filesystem::path& checkpoints_dir_path,
                                         std::size_t save_threads)
    : dir_(checkpoints_dir_path),
      storage_(checkpoints_dir_path),
      save_threads_(save_threads < 1 ? 1 : save_threads) {}

FileCheckpointStore::~FileCheckpointStore() {
  // join() lets queued saves finish, whereas the pool's own destructor stops it first and could
  // drop a save that has not started.
  if (save_pool_) save_pool_->join();
}

boost::asio::awaitable<std::unique_ptr<JobHold>> FileCheckpointStore::acquire_hold(
    std::string_view job_id, bool checkpoint_enabled) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<FileCheckpointLock> lock;
  if (checkpoint_enabled) {
    lock.emplace(storage_.open_job_lock(job_id));
    // A throw here leaves no hold behind; on success the lock moves into the hold and lives as
    // long as it does.
    lock->acquire();
  }
  co_return std::make_unique<FileJobHold>(std::string(job_id), std::move(lock), executor);
}

boost::asio::awaitable<std::optional<JobCheckpoint>> FileCheckpointStore::load(JobHold& hold) {
  co_return storage_.load_job_checkpoint(hold.job_id());
}

boost::asio::awaitable<void> FileCheckpointStore::save(JobHold&, const JobCheckpoint& checkpoint) {
  // Created without a mutex, so first saves must not overlap on different threads. The task refers
  // to the caller's `checkpoint`, which must outlive the await.
  if (!save_pool_) save_pool_.emplace(save_threads_);
  (void)co_await utils::run_on(save_pool_->get_executor(), [this, &checkpoint] {
    storage_.save_job_checkpoint(checkpoint);
    return true;
  });
}

std::optional<JobCheckpoint> FileCheckpointStore::peek(std::string_view job_id) const {
  std::error_code ec;
  // Tested first because load_job_checkpoint creates a missing directory; a peek for a job without
  // a file leaves the disk untouched.
  if (!std::filesystem::exists(storage_.checkpoint_file_path(job_id), ec)) return std::nullopt;
  return storage_.load_job_checkpoint(job_id);
}

std::vector<std::string> FileCheckpointStore::offline_problems(const config::Config& config) const {
  std::vector<std::string> problems;
  const bool used = std::any_of(config.sync_jobs.begin(), config.sync_jobs.end(),
                                [](const auto& job) { return job.checkpoint_enabled; });
  if (!used) return problems;
  if (auto message = utils::unsafe_directory_message("Checkpoints directory", dir_))
    problems.push_back(std::move(*message));
  return problems;
}

}  // namespace qls::checkpoint
