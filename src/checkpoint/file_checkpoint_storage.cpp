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
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view segment(text.data() + pos, end - pos);
    if (!segment.empty() && segment != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += segment;
    }
    pos = end + 1;
  }
  return out.empty() ? fs::path(".") : fs::path(out);
}

// Reads at most MAX_CHECKPOINT_FILE_BYTES; a larger file throws EFBIG. A symbolic link is not
// followed (ELOOP), and anything but a regular file (a FIFO) is refused at once.
std::string read_whole_file(const fs::path& path) {
  const utils::Fd fd = utils::open_regular_file(path, O_RDONLY, 0, "open checkpoint file");
  std::string content;
  if (const int error = utils::read_all(fd.get(), content, MAX_CHECKPOINT_FILE_BYTES)) {
    if (error == EFBIG)
      utils::throw_errno(error, fmt::format("checkpoint file is larger than {} MiB",
                                            MAX_CHECKPOINT_FILE_BYTES >> 20));
    utils::throw_errno(error, "read checkpoint file");
  }
  return content;
}

}  // namespace

FileCheckpointStorage::FileCheckpointStorage(const fs::path& checkpoints_dir_path)
    : dir_(normalise_dir(checkpoints_dir_path)) {}

fs::path FileCheckpointStorage::checkpoint_file_path(std::string_view job_id) const {
  return dir_ / build_checkpoint_file_name(job_id);
}

void FileCheckpointStorage::prepare_directory() const {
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
  std::error_code ec;
  if (!fs::is_directory(dir_, ec))
    throw CheckpointException(
        fmt::format("Checkpoints path is not a directory: path={}.", dir_.string()));
  // Looked at once it exists, so that a folder another user made first in
  // the meantime is caught too.
  if (auto message = utils::unsafe_directory_message("Checkpoints directory", dir_))
    throw CheckpointException(std::move(*message));
}

std::optional<JobCheckpoint> FileCheckpointStorage::load_job_checkpoint(
    std::string_view job_id) const {
  prepare_directory();
  const fs::path path = checkpoint_file_path(job_id);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  try {
    if (ec) throw std::system_error(ec, "inspect checkpoint file");
    return decode_checkpoint_file(read_whole_file(path));
  } catch (const std::exception&) {
    throw CheckpointException(
        fmt::format("Failed to load checkpoint for sync job: job_id={} path={}.", job_id,
                    path.string()),
        std::current_exception());
  }
}

void FileCheckpointStorage::save_job_checkpoint(const JobCheckpoint& checkpoint) const {
  prepare_directory();
  const fs::path path = checkpoint_file_path(checkpoint.job_id());
  try {
    AtomicFile file(path);
    file.write(encode_checkpoint_file(checkpoint));
    file.commit();
  } catch (const std::exception&) {
    throw CheckpointException(
        fmt::format("Failed to save checkpoint for sync job: job_id={} path={}.",
                    checkpoint.job_id(), path.string()),
        std::current_exception());
  }
}

FileCheckpointLock FileCheckpointStorage::open_job_lock(std::string_view job_id) const {
  prepare_directory();
  fs::path lock_path = dir_ / (build_checkpoint_file_name(job_id) + ".lock");
  return FileCheckpointLock(std::string(job_id), std::move(lock_path));
}

}  // namespace qls::checkpoint
