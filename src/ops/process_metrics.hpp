// The process's own resources under the names Prometheus client libraries
// use (process_cpu_seconds_total, process_resident_memory_bytes, ...), read
// from /proc and the resource limits at each scrape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qls::ops {

struct ProcessSample {
  double cpu_seconds = 0;  // user and system time
  std::uint64_t resident_memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;  // the soft limit on open files
};

// This process's sample now; absent when /proc cannot be read.
std::optional<ProcessSample> read_process_sample();

// The five families with their HELP and TYPE lines, without the program's
// prefix.
std::string render_process_metrics(const ProcessSample& sample);

}  // namespace qls::ops
