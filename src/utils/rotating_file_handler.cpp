#include "utils/rotating_file_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "utils/fd.hpp"

namespace qls::utils {

namespace fs = std::filesystem;

namespace {

void write_all_or_throw(int fd, std::string_view data, const fs::path& path) {
  if (const int error = write_all(fd, data)) throw_errno(error, "Cannot write " + path.string());
}

// Moves `from` onto `to`; when `to` already exists, its content is kept and
// `from`'s is appended to it, so that no record is lost to a name clash.
void move_to_dated_copy(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0) {
    if (::rename(from.c_str(), to.c_str()) != 0)
      throw_errno(errno, "Cannot rename " + from.string() + " to " + to.string());
    return;
  }
  const Fd in = open_regular_file(from, O_RDONLY, 0, "Cannot open");
  const Fd out = open_regular_file(to, O_WRONLY | O_APPEND, 0, "Cannot open");
  char buffer[65536];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(in.get(), buffer, sizeof buffer); });
    if (n < 0) throw_errno("Cannot read " + from.string());
    if (n == 0) break;
    write_all_or_throw(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), to);
  }
  if (::unlink(from.c_str()) != 0) throw_errno(errno, "Cannot remove " + from.string());
}

}  // namespace

SystemTime next_utc_midnight(SystemTime t) {
  using namespace std::chrono;
  // The result is strictly later than `t`: exactly 2024-03-05 00:00 gives 2024-03-06 00:00.
  return time_point_cast<system_clock::duration>(floor<days>(t) + days{1});
}

std::string utc_date_text(SystemTime t) {
  using namespace std::chrono;
  year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

bool is_dated_copy_name(std::string_view file_name, std::string_view base_name) {
  static constexpr std::string_view pattern = "dddd-dd-dd";
  // This check also keeps the indexing below in range. For base "app.log" the length must be 7 + 1
  // + 10 = 18, as in "app.log.2024-03-05". Only the shape of the date is tested, not the calendar.
  if (file_name.size() != base_name.size() + 1 + pattern.size()) return false;
  if (file_name.substr(0, base_name.size()) != base_name || file_name[base_name.size()] != '.')
    return false;
  std::string_view date = file_name.substr(base_name.size() + 1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool digit = date[i] >= '0' && date[i] <= '9';
    if (pattern[i] == 'd' ? !digit : date[i] != '-') return false;
  }
  return true;
}

std::vector<fs::path> expired_dated_copies(const fs::path& dir, std::string_view base_name,
                                           int keep) {
  std::vector<fs::path> copies;
  // Zero or a negative count keeps every copy.
  if (keep <= 0) return copies;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (is_dated_copy_name(entry.path().filename().string(), base_name))
      copies.push_back(entry.path());
  }
  if (copies.size() <= static_cast<std::size_t>(keep)) return {};
  // The names differ only in their zero-padded dates, so sorting puts the oldest first. With five
  // copies and `keep` 3, the first two are returned.
  std::sort(copies.begin(), copies.end());
  copies.resize(copies.size() - static_cast<std::size_t>(keep));
  return copies;
}

DailyRotatingFile::DailyRotatingFile(fs::path path, int backup_count, SystemTime now)
    : path_(std::move(path)), backup_count_(backup_count) {
  struct stat st {};
  SystemTime since = now;
  if (::stat(path_.c_str(), &st) == 0) {
    since = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  }
  rotation_time_ = next_utc_midnight(since);
  open();
}

DailyRotatingFile::~DailyRotatingFile() { close(); }

void DailyRotatingFile::open() {
  fd_ = open_regular_file(path_, O_WRONLY | O_CREAT | O_APPEND, 0644, "Cannot open");
}

void DailyRotatingFile::close() noexcept { fd_.reset(); }

void DailyRotatingFile::rotate(SystemTime now) {
  // The due midnight closed the day being archived: 2024-03-06 00:00 gives the date 2024-03-05,
  // even if the next write comes days later.
  SystemTime ended_day = rotation_time_ - std::chrono::hours(24);
  // Moved on before the steps that can fail, so a failed rotation is not tried again at each write
  // but at the next midnight.
  rotation_time_ = next_utc_midnight(now);
  struct stat st {};
  bool exists = ::lstat(path_.c_str(), &st) == 0;
  // Anything but a regular file (a link, a FIFO, a device) is never moved aside.
  if (exists && !S_ISREG(st.st_mode)) return;
  close();
  if (exists) {
    fs::path dated = path_;
    dated += "." + utc_date_text(ended_day);
    move_to_dated_copy(path_, dated);
  }
  // A descriptor stays with its file through a rename, so only a new open directs later records to
  // `path_`.
  open();
  if (backup_count_ > 0) {
    for (const auto& expired :
         expired_dated_copies(path_.parent_path(), path_.filename().string(), backup_count_)) {
      // A copy that is already gone counts as removed.
      if (::unlink(expired.c_str()) != 0 && errno != ENOENT)
        throw_errno(errno, "Cannot remove " + expired.string());
    }
  }
}

void DailyRotatingFile::write(std::string_view data, SystemTime now) {
  if (now >= rotation_time_) {
    try {
      rotate(now);
    } catch (...) {
      // The record is still written after a failed rotation if a file can be opened. An error from
      // this reopening is swallowed so that the rotation's own error is the one rethrown.
      if (!fd_.is_open()) {
        try {
          open();
        } catch (...) {
        }
      }
      if (fd_.is_open()) write_all_or_throw(fd_.get(), data, path_);
      throw;
    }
  }
  // Reopens the file when close() was called or an earlier open failed.
  if (!fd_.is_open()) open();
  write_all_or_throw(fd_.get(), data, path_);
}

}  // namespace qls::utils
