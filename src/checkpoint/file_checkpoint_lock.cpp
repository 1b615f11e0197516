#include "checkpoint/file_checkpoint_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "exceptions/exceptions.hpp"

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
      fd_(std::exchange(other.fd_, -1)) {}

FileCheckpointLock& FileCheckpointLock::operator=(FileCheckpointLock&& other) noexcept {
  if (this != &other) {
    release();
    job_id_ = std::move(other.job_id_);
    lock_file_path_ = std::move(other.lock_file_path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileCheckpointLock::~FileCheckpointLock() { release(); }

void FileCheckpointLock::acquire() {
  const std::string path = lock_file_path_.string();
  if (is_held())
    throw CheckpointException(fmt::format(
        "Sync job checkpoint lock is already acquired: job_id={} path={}.", job_id_, path));

  int fd = -1;
  try {
    if (lock_file_path_.has_parent_path())
      std::filesystem::create_directories(lock_file_path_.parent_path());
    fd = ::open(lock_file_path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open lock file");
  } catch (const std::exception&) {
    throw CheckpointException(
        fmt::format("Failed to open sync job checkpoint lock: job_id={} lock_path={}.", job_id_,
                    path),
        std::current_exception());
  }

  (void)::lseek(fd, 0, SEEK_SET);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    ::close(fd);
    if (error == EACCES || error == EAGAIN || error == EWOULDBLOCK)
      throw CheckpointException(
          fmt::format("Sync job is already running: job_id={} lock_path={}.", job_id_, path),
          errno_error(error, "lock file"));
    throw CheckpointException(
        fmt::format("Failed to acquire sync job checkpoint lock: job_id={} lock_path={}.", job_id_,
                    path),
        errno_error(error, "lock file"));
  }
  fd_ = fd;
}

void FileCheckpointLock::release() noexcept {
  if (fd_ < 0) return;
  int fd = std::exchange(fd_, -1);
  ::close(fd);
}

}  // namespace qls::checkpoint
