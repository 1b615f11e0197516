/*
 * Tries the configured Admin API endpoints, the log targets and, if one is given, the checkpoint
 * store, one after another, and prints an OK or FAILED line for each. test_connections counts the
 * probes, drives probe_connections on its own io_context and turns the number of failures into an
 * exit status. Probes go through run_probe, which describes a failure by following its chain of
 * causes and masking the configuration's secrets in the joined text. A failed probe does not stop
 * the later ones; a cancellation does.
 */
#include "ops/connection_probes.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "api_client/log_query.hpp"
#include "api_client/quvela_admin_api_client.hpp"
#include "api_client/retry_policy.hpp"
#include "exceptions/exceptions.hpp"
#include "net/http/http_transport_error.hpp"
#include "siem/sender_factory.hpp"

namespace qls::ops {

namespace {

namespace asio = boost::asio;

// The password of a proxy URL's user information ("scheme://user:pw@host"),
// or empty.
std::string proxy_password(const std::optional<std::string>& proxy_url) {
  if (!proxy_url) return {};
  std::string_view rest = *proxy_url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
    rest.remove_prefix(scheme_end + 3);
  const auto at = rest.rfind('@', rest.find('/'));
  if (at == std::string_view::npos) return {};
  const std::string_view user_info = rest.substr(0, at);
  const auto colon = user_info.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(user_info.substr(colon + 1));
}

std::string redact(std::string text, std::span<const std::string> secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match at every position, and the loop below would insert asterisks
    // without end.
    if (secret.empty()) continue;
    // Resumes after the three asterisks just written, so a secret made of asterisks cannot match
    // its own replacement. With the secret "abc" in "key=abc;abc", the hit at 4 moves the search
    // to 7, which finds the second at 8.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

// The message of one link of the chain, and the next link (or null).
std::string describe_link(const std::exception_ptr& error, std::exception_ptr& next) {
  next = nullptr;
  std::string text = exceptions::error_type_name(error) + ": " + exceptions::error_message(error);
  try {
    std::rethrow_exception(error);
  } catch (const net::http::HttpTransportError& e) {
    // The transport's own name of the failure says more than a type name.
    text = e.type_name() + ": " + e.what();
  } catch (const exceptions::QuvelaLogSyncException& e) {
    next = e.cause();
  } catch (const std::system_error& e) {
    text += fmt::format(" [{}:{}]", e.code().category().name(), e.code().value());
  } catch (...) {
    // Boost's system errors already end their message with category and code.
  }
  // A second rethrow is needed because one try runs only one handler: an exception thrown with
  // std::throw_with_nested may already have been caught above by its other type. An explicit cause
  // takes precedence over a nested one.
  if (!next) {
    try {
      std::rethrow_exception(error);
    } catch (const std::nested_exception& e) {
      next = e.nested_ptr();
    } catch (...) {
    }
  }
  return text;
}

// A job of the quvela section probes each of its endpoint types; a named
// account's endpoint type is probed once for all the jobs that read it.
std::string endpoint_subject(const config::SyncJobsConfig& job,
                             const config::QuvelaEndpointsConfig& endpoint) {
  if (job.account)
    return fmt::format("account={} api endpoint={}", *job.account, config::to_text(endpoint.type));
  return fmt::format("job_id={} api endpoint={}", job.id, config::to_text(endpoint.type));
}

// The Admin API probes, in configuration order, each with its job.
std::vector<std::pair<const config::SyncJobsConfig*, const config::QuvelaEndpointsConfig*>>
api_probes_of(const config::Config& config) {
  std::vector<std::pair<const config::SyncJobsConfig*, const config::QuvelaEndpointsConfig*>> out;
  // Jobs without an account never enter the set. Of two jobs of one account with the same endpoint
  // type, the second insertion fails, so the probe stays with the first job.
  std::set<std::pair<std::string, config::QuvelaEndpointTypeConfig>> named_seen;
  for (const auto& job : config.sync_jobs)
    for (const auto& endpoint : job.quvela_endpoints)
      if (!job.account || named_seen.emplace(*job.account, endpoint.type).second)
        out.emplace_back(&job, &endpoint);
  return out;
}

std::string target_subject(const config::SyncJobsConfig& job, const config::TargetConfig& target) {
  return fmt::format("job_id={} target={}:{} protocol={}", job.id, target.hostname, target.port,
                     config::to_text(target.protocol()));
}

// Prints the probe's line; true when it passed. Cancellation passes through.
asio::awaitable<bool> run_probe(const std::string& subject, std::ostream& out,
                                std::span<const std::string> secrets,
                                const std::function<asio::awaitable<void>()>& probe) {
  std::exception_ptr failure;
  try {
    co_await probe();
  } catch (const boost::system::system_error& e) {
    // Leaves without printing a line, so a cancelled probe is not reported as a failed connection.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    out << "Connection test: " << subject << ": FAILED " << describe_probe_failure(failure, secrets)
        << '\n';
  else
    out << "Connection test: " << subject << ": OK\n";
  out.flush();
  co_return !failure;
}

}  // namespace

std::vector<std::string> configuration_secrets(const config::Config& config) {
  std::vector<std::string> secrets;
  const auto keep = [&](const std::string& secret) {
    if (!secret.empty()) secrets.push_back(secret);
  };
  if (config.quvela) {
    keep(config.quvela->system_token);
    keep(config.quvela->secret_key);
  }
  keep(proxy_password(config.global_config.proxy_url));
  if (const auto& etcd = config.checkpoint_store.etcd) keep(etcd->password.value_or(""));
  for (const auto& account : config.quvela_accounts) {
    keep(account.quvela.system_token);
    keep(account.quvela.secret_key);
  }
  for (const auto& job : config.sync_jobs)
    for (const config::TargetConfig* target : job.all_targets())
      if (const auto* http = target->settings_of<config::HttpTargetSettings>(); http && http->token)
        secrets.push_back(*http->token);
  return secrets;
}

std::string describe_probe_failure(const std::exception_ptr& error,
                                   std::span<const std::string> secrets) {
  std::string out;
  std::exception_ptr current = error;
  // The limit ends the text after 32 links, should a chain of causes be very long or lead back to
  // itself.
  for (int depth = 0; current && depth < 32; ++depth) {
    if (depth) out += "; cause: ";
    std::exception_ptr next;
    out += describe_link(current, next);
    current = next;
  }
  // Masking comes last, on the joined text, so it covers the messages of all links.
  return redact(std::move(out), secrets);
}

// The configuration and the stream are held by reference across suspensions, so the caller must
// keep both alive until the coroutine ends.
asio::awaitable<std::size_t> probe_connections(const config::Config& config, std::ostream& out,
                                               ConnectionProbeOptions options) {
  const std::vector<std::string> secrets = configuration_secrets(config);
  // One attempt per request: the probe reports what a first try meets.
  // (Built step by step: GCC 12 destroys temporaries of a full expression
  // that holds a co_await twice.)
  const auto executor = co_await asio::this_coro::executor;
  // One client per account, as a run has.
  std::map<std::string, std::unique_ptr<api_client::QuvelaAdminAPIClient>, std::less<>> clients;
  // Creates an account's client at its first probe and hands out the same one afterwards. The
  // references stay valid while the map grows, because each client sits behind a unique_ptr.
  const auto client_of =
      [&](const config::SyncJobsConfig& job) -> api_client::QuvelaAdminAPIClient& {
    const std::string account(config::Config::account_name(job));
    auto found = clients.find(account);
    if (found == clients.end()) {
      api_client::QuvelaAdminAPIClientOptions client_options{
          .global_config = config.global_config,
          .account = account,
          .timeout = options.api_timeout,
          .retry_policy = api_client::RetryPolicy({.max_attempts = 1})};
      found =
          clients
              .emplace(account, std::make_unique<api_client::QuvelaAdminAPIClient>(
                                    executor, config.account_of(job), std::move(client_options)))
              .first;
    }
    return *found->second;
  };
  const auto api_probes = api_probes_of(config);
  std::size_t failed = 0;
  for (const config::SyncJobsConfig& job : config.sync_jobs) {
    for (const auto& [probe_job, endpoint] : api_probes) {
      // Keeps each job's lines together, API endpoints before targets; a job whose endpoint types
      // were all claimed by earlier jobs of its account goes straight to its targets.
      if (probe_job != &job) continue;
      const auto query =
          api_client::LogQuery::from_endpoint_config(*endpoint, config::MIN_SYNC_JOB_PER_PAGE);
      api_client::QuvelaAdminAPIClient& client = client_of(job);
      // The lambda borrows client and query, which works because the probe is awaited before
      // either goes out of scope.
      const bool ok = co_await run_probe(endpoint_subject(job, *endpoint), out, secrets,
                                         [&]() -> asio::awaitable<void> {
                                           const auto page = co_await client.fetch_log_page(query);
                                           (void)page;
                                         });
      if (!ok) ++failed;
    }
    for (const config::TargetConfig* target : job.all_targets()) {
      const bool ok = co_await run_probe(
          target_subject(job, *target), out, secrets, [&]() -> asio::awaitable<void> {
            // Made inside the probe, so that an exception while building the sender is reported as
            // this target's failure too.
            const auto sender = siem::make_sender(
                *target, {.connection_timeout_seconds = options.target_timeout_seconds,
                          .answer_timeout_seconds = options.target_timeout_seconds});
            co_await sender->probe();
          });
      if (!ok) ++failed;
    }
  }
  if (options.checkpoint_store) {
    for (const checkpoint::CheckpointStoreProbe& probe :
         options.checkpoint_store->connection_probes()) {
      const bool ok = co_await run_probe("checkpoint_store " + probe.name, out, secrets, probe.run);
      if (!ok) ++failed;
    }
  }
  for (auto& [account, client] : clients) client->aclose();
  co_return failed;
}

int test_connections(const config::Config& config, std::ostream& out,
                     ConnectionProbeOptions options) {
  // Counted before the options are moved into the coroutine below. The same api_probes_of decides
  // what is probed there, so the totals agree: one job with two endpoint types and one target
  // gives 3, plus the store's own probes.
  std::size_t probes = api_probes_of(config).size();
  for (const auto& job : config.sync_jobs) probes += job.all_targets().size();
  if (options.checkpoint_store) probes += options.checkpoint_store->connection_probes().size();
  asio::io_context io;
  std::optional<std::size_t> failed;
  std::exception_ptr error;
  asio::co_spawn(io, probe_connections(config, out, std::move(options)),
                 [&](std::exception_ptr e, std::size_t count) {
                   error = e;
                   if (!e) failed = count;
                 });
  // Returns once the coroutine has ended and its completion handler has run, so either error or
  // failed is set. The error must be rethrown before failed is read, which has no value after an
  // exception.
  io.run();
  if (error) std::rethrow_exception(error);
  if (*failed == 0) {
    out << "Connection tests passed: probes=" << probes << '\n';
  } else {
    out << "Connection tests failed: failed=" << *failed << " probes=" << probes << '\n';
  }
  out.flush();
  return *failed == 0 ? 0 : 1;
}

}  // namespace qls::ops
