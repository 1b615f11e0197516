#include "checkpoint/file_checkpoint_storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "checkpoint/atomic_file.hpp"
#include "checkpoint/checkpoint_file_format.hpp"
#include "checkpoint/checkpoint_file_name.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/fd.hpp"
#include "utils/safe_directory.hpp"

namespace qls::checkpoint {

namespace fs = std::filesystem;
using exceptions::CheckpointException;

namespace {

// Drops doubled separators, a trailing separator and "." segments; ".." is
// kept because removing it could change which directory is meant.
fs::path normalise_dir(const fs::path& path) {
  const std::string text = path.string();
  const bool absolute = !text.empty() && text.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t pos = 0;
  // The bound is inclusive so that a text ending in '/' gets one last, empty segment, which is
  // skipped. For example "a//./b/" splits into "a", "", ".", "b" and "", and gives "a/b".
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view segment(text.data() + pos, end - pos);
    if (!segment.empty() && segment != ".") {
      // An absolute path starts with out == "/", so its first segment gets no second separator.
      if (!out.empty() && out.back() != '/') out += '/';
      out += segment;
    }
    pos = end + 1;
  }
  // An empty text and "./." leave nothing behind and mean the current directory; "/" stays "/".
  return out.empty() ? fs::path(".") : fs::path(out);
}

// Reads at most MAX_CHECKPOINT_FILE_BYTES of `name` in the directory open as
// `dir_fd`; a larger file throws EFBIG. A symbolic link is not followed
// (ELOOP), and anything but a regular file (a FIFO) is refused at once.
std::string read_whole_file(int dir_fd, const std::string& name, const fs::path& path) {
  const utils::Fd fd =
      utils::open_regular_file_at(dir_fd, name, path, O_RDONLY, 0, "open checkpoint file");
  std::string content;
  if (const int error = utils::read_all(fd.get(), content, MAX_CHECKPOINT_FILE_BYTES)) {
    if (error == EFBIG)
      utils::throw_errno(error, fmt::format("checkpoint file is larger than {} MiB",
                                            MAX_CHECKPOINT_FILE_BYTES >> 20));
    utils::throw_errno(error, "read checkpoint file");
  }
  return content;
}

// What utils::unsafe_directory_reason asks of the state folder itself: a
// folder of root or of `user`, closed to writes by group and others.
bool private_folder(const struct stat& st, uid_t user) noexcept {
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == user) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

struct FileCheckpointStorage::OpenDirectory {
  utils::Fd fd;
  dev_t device = 0;
  ino_t inode = 0;
  uid_t user = 0;  // the program's user when it was checked
};

FileCheckpointStorage::FileCheckpointStorage(const fs::path& checkpoints_dir_path)
    : dir_(normalise_dir(checkpoints_dir_path)) {}

FileCheckpointStorage::~FileCheckpointStorage() = default;

fs::path FileCheckpointStorage::checkpoint_file_path(std::string_view job_id) const {
  return dir_ / build_checkpoint_file_name(job_id);
}

std::shared_ptr<const FileCheckpointStorage::OpenDirectory> FileCheckpointStorage::open_directory()
    const {
  try {
    std::error_code ec;
    ec = utils::create_private_directories(dir_);
    // Nothing is reported when the path exists as a non-directory.
    if (!ec && !fs::is_directory(dir_, ec) && !ec)
      ec = std::make_error_code(std::errc::file_exists);
    if (ec) throw std::system_error(ec, "create checkpoints directory");
  } catch (const std::exception&) {
    throw CheckpointException(
        fmt::format("Cannot create checkpoints directory: path={}.", dir_.string()),
        std::current_exception());
  }
  auto open = std::make_shared<OpenDirectory>();
  open->fd.reset(utils::retry_on_eintr(
      [&] { return ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!open->fd.is_open()) {
    if (errno == ENOTDIR)
      throw CheckpointException(
          fmt::format("Checkpoints path is not a directory: path={}.", dir_.string()));
    throw CheckpointException(
        fmt::format("Cannot create checkpoints directory: path={}.", dir_.string()),
        std::make_exception_ptr(
            std::system_error(errno, std::generic_category(), "open checkpoints directory")));
  }
  // Looked at once it is open, so that a folder another user made first in
  // the meantime is caught too.
  if (auto message = utils::unsafe_directory_message("Checkpoints directory", dir_))
    throw CheckpointException(std::move(*message));
  // The folder held open must be the one the path led to when it was looked at.
  struct stat held {};
  struct stat named {};
  open->user = ::geteuid();
  if (::fstat(open->fd.get(), &held) != 0 || ::stat(dir_.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino ||
      !private_folder(held, open->user))
    throw CheckpointException(
        fmt::format("Cannot create checkpoints directory: path={}.", dir_.string()),
        std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(),
                                                  "checkpoints directory changed while it was "
                                                  "checked")));
  open->device = held.st_dev;
  open->inode = held.st_ino;
  return open;
}

std::shared_ptr<const FileCheckpointStorage::OpenDirectory> FileCheckpointStorage::directory()
    const {
  std::shared_ptr<const OpenDirectory> held;
  {
    std::lock_guard lock(mutex_);
    held = open_;
  }
  if (held) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) == 0 && st.st_dev == held->device && st.st_ino == held->inode &&
        private_folder(st, held->user))
      return held;
  }
  auto fresh = open_directory();
  std::lock_guard lock(mutex_);
  open_ = fresh;
  return fresh;
}

std::optional<JobCheckpoint> FileCheckpointStorage::load_job_checkpoint(
    std::string_view job_id) const {
  const auto dir = directory();
  const std::string name = build_checkpoint_file_name(job_id);
  const fs::path path = dir_ / name;
  struct stat st {};
  // Followed, so that a dangling link counts as no checkpoint.
  if (::fstatat(dir->fd.get(), name.c_str(), &st, 0) != 0 && errno == ENOENT) return std::nullopt;
  try {
    return decode_checkpoint_file(read_whole_file(dir->fd.get(), name, path));
  } catch (const std::exception&) {
    throw CheckpointException(
        fmt::format("Failed to load checkpoint for sync job: job_id={} path={}.", job_id,
                    path.string()),
        std::current_exception());
  }
}

void FileCheckpointStorage::save_job_checkpoint(const JobCheckpoint& checkpoint) const {
  const auto dir = directory();
  std::string name = build_checkpoint_file_name(checkpoint.job_id());
  try {
    AtomicFile file(dir->fd.get(), name);
    file.write(encode_checkpoint_file(checkpoint));
    file.commit();
  } catch (const std::exception&) {
    throw CheckpointException(
        fmt::format("Failed to save checkpoint for sync job: job_id={} path={}.",
                    checkpoint.job_id(), (dir_ / name).string()),
        std::current_exception());
  }
}

FileCheckpointLock FileCheckpointStorage::open_job_lock(std::string_view job_id) const {
  (void)directory();
  fs::path lock_path = dir_ / (build_checkpoint_file_name(job_id) + ".lock");
  return FileCheckpointLock(std::string(job_id), std::move(lock_path));
}

}  // namespace qls::checkpoint
