// A log file that is moved aside once a day at UTC midnight, to
// "<name>.YYYY-MM-DD" (the date of the day that ended), keeping at most a
// given number of those dated copies.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fd.hpp"

namespace qls::utils {

using SystemTime = std::chrono::system_clock::time_point;

// The first UTC midnight strictly after `t`.
SystemTime next_utc_midnight(SystemTime t);

// `t`'s UTC date as "YYYY-MM-DD".
std::string utc_date_text(SystemTime t);

// True for "<base_name>.DDDD-DD-DD" exactly (digits only, nothing after).
bool is_dated_copy_name(std::string_view file_name, std::string_view base_name);

// The dated copies of `base_name` in `dir` beyond the newest `keep`, oldest
// first; none when `keep` is 0 or there are no more than `keep` copies.
// Throws std::filesystem::filesystem_error when the directory cannot be read.
std::vector<std::filesystem::path> expired_dated_copies(const std::filesystem::path& dir,
                                                        std::string_view base_name, int keep);

// An append-only file rotated daily. Not thread-safe: the owner serialises.
class DailyRotatingFile {
 public:
  // Opens (creates or appends to) the file at once; the first rotation time
  // is the first UTC midnight after the file's last modification, or after
  // `now` when there is no file. `backup_count` 0 keeps every dated copy.
  // Throws std::system_error when the file cannot be opened.
  DailyRotatingFile(std::filesystem::path path, int backup_count, SystemTime now);
  ~DailyRotatingFile();
  DailyRotatingFile(const DailyRotatingFile&) = delete;
  DailyRotatingFile& operator=(const DailyRotatingFile&) = delete;

  // Rotates first when `now` has reached the rotation time, then appends
  // `data` with one write. Throws std::system_error when rotating or writing
  // fails; the rotation time has moved on by then, and a later call reopens
  // the file when needed.
  void write(std::string_view data, SystemTime now);

  void close() noexcept;
  const std::filesystem::path& path() const noexcept { return path_; }
  SystemTime rotation_time() const noexcept { return rotation_time_; }

 private:
  void open();
  void rotate(SystemTime now);

  std::filesystem::path path_;
  int backup_count_;
  Fd fd_;
  SystemTime rotation_time_;
};

}  // namespace qls::utils
