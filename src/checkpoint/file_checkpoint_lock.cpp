#include "checkpoint/file_checkpoint_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "checkpoint/atomic_file.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/fd.hpp"

namespace qls::checkpoint {

using exceptions::CheckpointException;

namespace {

std::exception_ptr errno_error(int error, const char* what) {
  return std::make_exception_ptr(std::system_error(error, std::generic_category(), what));
}

// Temporary files of the checkpoint that a crash left behind; only the holder
// of the job's lock may remove them, as no save of that job can be under way.
// Best effort: what cannot be listed or removed stays for the next start.
void remove_stale_temporary_files(const std::filesystem::path& lock_file_path) noexcept {
  std::string checkpoint_name = lock_file_path.filename().string();
  constexpr std::string_view LOCK_SUFFIX = ".lock";
  if (!checkpoint_name.ends_with(LOCK_SUFFIX)) return;
  checkpoint_name.resize(checkpoint_name.size() - LOCK_SUFFIX.size());
  const std::filesystem::path dir =
      lock_file_path.has_parent_path() ? lock_file_path.parent_path() : ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_temporary_file_name(name, checkpoint_name)) (void)::unlink(it->path().c_str());
  }
}

}  // namespace

FileCheckpointLock::FileCheckpointLock(std::string job_id, std::filesystem::path lock_file_path)
    : job_id_(std::move(job_id)), lock_file_path_(std::move(lock_file_path)) {}

FileCheckpointLock::FileCheckpointLock(FileCheckpointLock&& other) noexcept
    : job_id_(std::move(other.job_id_)),
      lock_file_path_(std::move(other.lock_file_path_)),
      fd_(std::move(other.fd_)) {}

FileCheckpointLock& FileCheckpointLock::operator=(FileCheckpointLock&& other) noexcept {
  if (this != &other) {
    release();
    job_id_ = std::move(other.job_id_);
    lock_file_path_ = std::move(other.lock_file_path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileCheckpointLock::~FileCheckpointLock() { release(); }

void FileCheckpointLock::acquire() {
  const std::string path = lock_file_path_.string();
  if (is_held())
    throw CheckpointException(fmt::format(
        "Sync job checkpoint lock is already acquired: job_id={} path={}.", job_id_, path));

  utils::Fd fd;
  try {
    if (lock_file_path_.has_parent_path()) {
      if (const std::error_code ec =
              utils::create_private_directories(lock_file_path_.parent_path()))
        throw std::system_error(ec, "create lock file directory");
    }
    fd = utils::open_regular_file(lock_file_path_, O_RDWR | O_APPEND | O_CREAT, 0600,
                                  "open lock file");
    // Owner-only whatever the creation mask, also for a file an older version
    // created: another user who could open it could take a shared lock on it
    // and keep the job from starting. Not ours to change: left as it is.
    (void)::fchmod(fd.get(), 0600);
  } catch (const std::exception&) {
    throw CheckpointException(
        fmt::format("Failed to open sync job checkpoint lock: job_id={} lock_path={}.", job_id_,
                    path),
        std::current_exception());
  }

  (void)::lseek(fd.get(), 0, SEEK_SET);
  if (utils::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    if (error == EACCES || error == EAGAIN || error == EWOULDBLOCK)
      throw CheckpointException(
          fmt::format("Sync job is already running: job_id={} lock_path={}.", job_id_, path),
          errno_error(error, "lock file"));
    throw CheckpointException(
        fmt::format("Failed to acquire sync job checkpoint lock: job_id={} lock_path={}.", job_id_,
                    path),
        errno_error(error, "lock file"));
  }
  fd_ = std::move(fd);
  remove_stale_temporary_files(lock_file_path_);
}

void FileCheckpointLock::release() noexcept { fd_.reset(); }

}  // namespace qls::checkpoint
