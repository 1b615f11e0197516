#include "utils/process_hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <optional>

namespace qls::utils {

namespace {

// The soft core limit found by forbid_core_dumps; set once, on the main
// thread, before any other thread exists.
std::optional<rlim_t> found_core_limit;

}  // namespace

void ignore_hangup_signal() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
}

void forbid_core_dumps() noexcept {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
  if (!found_core_limit) found_core_limit = limit.rlim_cur;
  limit.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &limit);
}

void allow_core_dumps() noexcept {
  if (!found_core_limit) return;
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
  limit.rlim_cur = std::min(*found_core_limit, limit.rlim_max);
  ::setrlimit(RLIMIT_CORE, &limit);
}

}  // namespace qls::utils
