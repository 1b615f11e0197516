// What --test-connections adds to the --validate report: for each job, one
// signed Admin API request per endpoint type (the smallest page) and one
// connection to the target, opened and closed without sending a record. Each
// probe prints one line, OK or the failure down to its root cause; no
// secret, no checkpoint, no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_store.hpp"
#include "config/model/config.hpp"

namespace qls::ops {

// The texts no probe line may show: the system token, the secret key and the
// proxy's password, each when not empty.
std::vector<std::string> configuration_secrets(const config::Config& config);

// A failure as a probe line shows it: "{type}: {message}", then "; cause:
// {message}" for each cause in turn (an error's own cause, a nested
// exception), down to the root (the TLS library's reason, the resolver's or
// the socket's error); a system error shows its category and code. Every
// occurrence of a secret is replaced by "***".
std::string describe_probe_failure(const std::exception_ptr& error,
                                   std::span<const std::string> secrets);

struct ConnectionProbeOptions {
  // Bound on each phase of an Admin API request.
  std::chrono::milliseconds api_timeout{10'000};
  // Bound on opening a target connection, and on the receiver's answer to
  // its orderly close.
  double target_timeout_seconds = 10.0;
  // The run's checkpoint store, whose own probes follow the jobs' (as
  // "Connection test: checkpoint_store <name>: ..."); null: none.
  const checkpoint::CheckpointStore* checkpoint_store = nullptr;
};

// Runs the probes one after the other on the calling coroutine's executor, in
// configuration order, each job's endpoint types first, then its target (and
// last the checkpoint store's), and prints one line per probe to `out`:
//   Connection test: job_id=a api endpoint=audit: OK
//   Connection test: job_id=a target=host:514 protocol=TCP: FAILED <failure>
// Each Admin API request is tried once; a RELP target's probe opens a RELP
// session and closes it. Returns the number of failed probes.
boost::asio::awaitable<std::size_t> probe_connections(const config::Config& config,
                                                      std::ostream& out,
                                                      ConnectionProbeOptions options = {});

// probe_connections on an event loop of its own, then "Connection tests
// passed: probes=N" or "Connection tests failed: failed=F probes=N". Returns
// the exit status: 0 when every probe passed, else 1.
int test_connections(const config::Config& config, std::ostream& out,
                     ConnectionProbeOptions options = {});

}  // namespace qls::ops
