#include "checkpoint/file_checkpoint_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "exceptions/exceptions.hpp"
#include "utils/fd.hpp"

namespace qls::checkpoint {

using exceptions::CheckpointException;

namespace {

std::exception_ptr errno_error(int error, const char* what) {
  return std::make_exception_ptr(std::system_error(error, std::generic_category(), what));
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
    if (lock_file_path_.has_parent_path())
      std::filesystem::create_directories(lock_file_path_.parent_path());
    fd.reset(::open(lock_file_path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.is_open()) utils::throw_errno("open lock file");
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
}

void FileCheckpointLock::release() noexcept { fd_.reset(); }

}  // namespace qls::checkpoint
