/*
 * Reads the process's CPU time, memory and descriptor counts from /proc and the system limits, and
 * prints them as exposition text. read_process_sample() gives a whole sample or none, so
 * render_process_metrics() has no missing values to deal with. The text ends with a line feed and
 * can follow other families directly.
 */
#include "ops/process_metrics.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace qls::ops {

namespace {

namespace fs = std::filesystem;

// Entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<std::uint64_t> count_open_fds() {
  std::error_code ec;
  std::uint64_t count = 0;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  // The listing's own descriptor is among the entries, so 12 entries mean 11 open files. The check
  // for 0 keeps the unsigned subtraction from wrapping round.
  if (ec || count == 0) return std::nullopt;
  return count - 1;
}

}  // namespace

std::optional<ProcessSample> read_process_sample() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: fields are counted
  // after its closing parenthesis (field 3, the state, comes first).
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0, vsize = 0;
  long long rss_pages = 0;
  // Starts at 3 because the process id and the name are already behind. Nothing after field 24 is
  // needed.
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
    if (number == 23) vsize = std::stoull(field);
    if (number == 24) {
      rss_pages = std::stoll(field);
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto fds = count_open_fds();
  rlimit files{};
  // rss_pages is still 0 if the text ended before field 24, so this test also catches a short
  // read; the tick check guards the division below.
  if (rss_pages == 0 || ticks <= 0 || page <= 0 || !fds || ::getrlimit(RLIMIT_NOFILE, &files) != 0)
    return std::nullopt;
  // The kernel counts CPU time in ticks and resident memory in pages. With 100 ticks a second, 250
  // user and 50 system ticks give 3 seconds; 2048 pages of 4096 bytes give 8388608 bytes.
  return ProcessSample{
      .cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks),
      .resident_memory_bytes =
          static_cast<std::uint64_t>(rss_pages) * static_cast<std::uint64_t>(page),
      .virtual_memory_bytes = vsize,
      .open_fds = *fds,
      .max_fds = files.rlim_cur,
  };
}

std::string render_process_metrics(const ProcessSample& sample) {
  return fmt::format(
      "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
      "# TYPE process_cpu_seconds_total counter\n"
      "process_cpu_seconds_total {}\n"
      "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\n"
      "process_resident_memory_bytes {}\n"
      "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
      "# TYPE process_virtual_memory_bytes gauge\n"
      "process_virtual_memory_bytes {}\n"
      "# HELP process_open_fds Number of open file descriptors.\n"
      "# TYPE process_open_fds gauge\n"
      "process_open_fds {}\n"
      "# HELP process_max_fds Maximum number of open file descriptors.\n"
      "# TYPE process_max_fds gauge\n"
      "process_max_fds {}\n",
      sample.cpu_seconds, sample.resident_memory_bytes, sample.virtual_memory_bytes,
      sample.open_fds, sample.max_fds);
}

}  // namespace qls::ops
