// quvela-log-sync: reads the command line, brings logging up, loads the
// configuration and runs the application runner as the main task of one
// event loop, turning its outcome into the exit status.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_logging_config.hpp"
#include "checkpoint/checkpoint_store_factory.hpp"
#include "config/config_loader.hpp"
#include "definitions.hpp"
#include "exceptions/exceptions.hpp"
#include "log_lines.hpp"
#include "ops/config_report.hpp"
#include "ops/connection_probes.hpp"
#include "ops/dry_run.hpp"
#include "ops/monitoring.hpp"
#include "ops/service_notifier.hpp"
#include "sync/app_runner.hpp"
#include "sync/configuration_updates.hpp"
#include "sync/sync_mode.hpp"
#include "utils/command_line.hpp"
#include "utils/journal_stream.hpp"
#include "utils/process_hardening.hpp"
#include "utils/text.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qls::logging::Level;
using qls::logging::Logger;

constexpr int EXIT_USAGE = 2;

struct ParsedArguments {
  std::optional<std::string> config_dir_path;
  std::optional<std::string> config_file_path;
  std::optional<std::string> logs_dir_path;
  std::optional<std::string> checkpoints_dir_path;
  bool once = false;
  bool validate = false;
  bool test_connections = false;
  bool dry_run = false;
  std::optional<std::string> job;  // --dry-run's one job
};

// Shutdown state of one run; it outlives the event loop, so that a signal
// callback that is already queued when the main task ends stays harmless.
struct ShutdownState {
  asio::cancellation_signal main_task_cancellation;
  std::optional<asio::signal_set> signals;
  bool task_running = false;
  bool sigterm_installed = false;
  bool sigterm_requested = false;
  bool interrupted = false;
  // Continuous mode: what SIGHUP runs (a configuration reload); empty in
  // one-shot mode, where SIGHUP is caught and ignored.
  std::function<void()> reload;
  // Tells the service manager of the stop; null until the run has one.
  const qls::ops::ServiceNotifier* notifier = nullptr;
};

// The given value when non-empty: an empty option counts as absent.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

qls::utils::CommandLineParser make_parser() {
  qls::utils::CommandLineParser parser(
      "quvela-log-sync",
      "Synchronize logs from Quvela Admin API and forward them to SIEM endpoints.");
  parser.add_value_option("--config-dir-path",
                          "Path to a directory containing YAML configuration files.");
  parser.add_value_option("--config-file-path", "Path to a single YAML configuration file.");
  parser.add_mutually_exclusive({"--config-dir-path", "--config-file-path"});
  parser.add_value_option("--logs-dir-path", "Directory where application logs should be stored.");
  parser.add_value_option("--checkpoints-dir-path",
                          "Directory where checkpoint state files should be stored.");
  parser.add_flag("--once", "Run one synchronization cycle and exit.");
  // New options keep every abbreviation of the options above meaning what it
  // did: none begins with a prefix that one of those uses.
  parser.add_final_flag("--version", "-V", "Print the program's version and exit.");
  parser.add_flag("--validate",
                  "Check the configuration and the checkpoints, print one line per job and exit "
                  "(no network, no lock, nothing written).");
  parser.add_flag("--test-connections",
                  "Do what --validate does, then try every job's Admin API endpoints and target "
                  "once, print OK or the failure for each and exit (no record sent, no lock, "
                  "nothing written).");
  parser.add_flag("--dry-run",
                  "Check the configuration, fetch one page per job and endpoint type from the "
                  "saved cursor or the start time, and write to standard output the bytes each "
                  "target would get, after a header line per batch (nothing sent, nothing saved, "
                  "no lock, no log file).");
  parser.add_value_option("--job", "With --dry-run: only this sync job.");
  return parser;
}

// Exits with status 0 after --help and with status 2 after a usage error,
// before anything else has happened.
ParsedArguments _parse_arguments(int argc, char** argv) {
  auto parser = make_parser();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  qls::utils::ParsedCommandLine parsed;
  try {
    parsed = parser.parse(args);
  } catch (const qls::utils::CommandLineError& error) {
    std::cerr << parser.format_usage() << "quvela-log-sync: error: " << error.what() << '\n'
              << std::flush;
    std::exit(EXIT_USAGE);
  }
  if (parsed.help_requested) {
    std::cout << parser.format_help() << std::flush;
    std::exit(0);
  }
  if (parsed.flag("version")) {
    std::cout << "quvela-log-sync " << qls::APP_VERSION << '\n' << std::flush;
    std::exit(0);
  }
  ParsedArguments arguments{parsed.value("config_dir_path"),
                            parsed.value("config_file_path"),
                            parsed.value("logs_dir_path"),
                            parsed.value("checkpoints_dir_path"),
                            parsed.flag("once"),
                            parsed.flag("validate"),
                            parsed.flag("test_connections"),
                            parsed.flag("dry_run"),
                            parsed.value("job")};
  std::optional<std::string> usage_error;
  if (arguments.dry_run && arguments.validate)
    usage_error = "argument --dry-run: not allowed with argument --validate";
  else if (arguments.dry_run && arguments.test_connections)
    usage_error = "argument --dry-run: not allowed with argument --test-connections";
  else if (arguments.job && !arguments.dry_run)
    usage_error = "argument --job: allowed only with argument --dry-run";
  if (usage_error) {
    std::cerr << parser.format_usage() << "quvela-log-sync: error: " << *usage_error << '\n'
              << std::flush;
    std::exit(EXIT_USAGE);
  }
  return arguments;
}

qls::sync::SyncMode _get_sync_mode(const ParsedArguments& parsed) {
  return parsed.once ? qls::sync::SyncMode::ONCE : qls::sync::SyncMode::CONTINUOUS;
}

qls::config::Config _load_config(const ParsedArguments& parsed,
                                 const qls::config::UnknownKeyHandler& on_unknown_key = {},
                                 const qls::config::PlaceholderHandler& on_placeholder = {}) {
  if (auto file = non_empty(parsed.config_file_path))
    return qls::config::load_config_from_file(*file, on_unknown_key, on_placeholder);
  if (auto dir = non_empty(parsed.config_dir_path))
    return qls::config::load_config_from_dir(*dir, on_unknown_key, on_placeholder);
  return qls::config::load_config_from_dir(qls::default_config_dir_path(), on_unknown_key,
                                           on_placeholder);
}

constexpr std::string_view UNKNOWN_KEY_MESSAGE = "Unknown configuration key ignored: ";
constexpr std::string_view PLACEHOLDER_MESSAGE = "Placeholder still to replace: ";

// --validate and --test-connections: loads the configuration as a run would
// and reports on it, then (for --test-connections) tries every connection it
// names, with plain lines on standard output and error; no log file, no lock,
// nothing written. Returns the exit status.
int check_configuration(const ParsedArguments& parsed, const fs::path& logs_dir_path,
                        const qls::checkpoint::CheckpointStoreOptions& store_options) {
  const qls::logging::JournalPrioritiesOnStderr priorities{std::string(UNKNOWN_KEY_MESSAGE)};
  std::optional<qls::config::Config> config;
  // A refused configuration also names every placeholder of the packaged
  // template left in it, not only the first value refused.
  std::vector<qls::config::Placeholder> placeholders;
  try {
    config.emplace(_load_config(
        parsed, [](std::string_view path) { std::cerr << UNKNOWN_KEY_MESSAGE << path << '\n'; },
        [&placeholders](const qls::config::Placeholder& p) { placeholders.push_back(p); }));
  } catch (const qls::exceptions::ConfigException& error) {
    for (const auto& p : placeholders)
      std::cerr << PLACEHOLDER_MESSAGE << p.key_path << ": " << qls::utils::quoted(p.value) << '\n';
    std::cerr << "Invalid configuration: " << error.what() << '\n' << std::flush;
    return 1;
  } catch (...) {
    std::cerr << "Error occurred while reading configuration file.\n"
              << qls::exceptions::error_details(std::current_exception()) << std::flush;
    return 1;
  }
  const auto store = qls::checkpoint::make_checkpoint_store(*config, store_options);
  if (parsed.dry_run) {
    try {
      return qls::ops::dry_run(*config, parsed.job, *store, std::cout, std::cerr);
    } catch (...) {
      std::cout.flush();
      std::cerr << "Dry run could not run: "
                << qls::ops::describe_probe_failure(std::current_exception(),
                                                    qls::ops::configuration_secrets(*config))
                << '\n'
                << std::flush;
      return 1;
    }
  }
  const int status =
      qls::ops::report_configuration(*config, logs_dir_path, *store, std::cout, std::cerr);
  if (!parsed.test_connections) return status;
  try {
    return std::max(
        status, qls::ops::test_connections(*config, std::cout, {.checkpoint_store = store.get()}));
  } catch (...) {
    std::cout.flush();
    std::cerr << "Connection tests could not run.\n"
              << qls::exceptions::error_details(std::current_exception()) << '\n'
              << std::flush;
    return 1;
  }
}

// Runs on the event loop's thread, never in signal context.
void request_shutdown(ShutdownState& state) {
  if (!state.sigterm_requested) {
    state.sigterm_requested = true;
    qls::logging::get_logger().info("Quvela Log Sync shutdown requested: signal=SIGTERM");
    if (state.notifier) state.notifier->stopping();
  }
  state.main_task_cancellation.emit(asio::cancellation_type::terminal);
}

void request_interrupt(ShutdownState& state) {
  state.interrupted = true;
  state.main_task_cancellation.emit(asio::cancellation_type::terminal);
}

void wait_for_signals(ShutdownState& state) {
  state.signals->async_wait([&state](const boost::system::error_code& ec, int signal_number) {
    if (ec || !state.task_running) return;
    if (signal_number == SIGTERM) {
      request_shutdown(state);
    } else if (signal_number == SIGHUP) {
      if (state.reload) state.reload();
    } else {
      request_interrupt(state);
    }
    wait_for_signals(state);
  });
}

// Catches SIGTERM while the main task runs: a logged, graceful shutdown.
// False when the platform refuses the handler: SIGTERM then keeps its default
// effect.
bool _register_sigterm_handler(ShutdownState& state) {
  boost::system::error_code ec;
  state.signals->add(SIGTERM, ec);
  return !ec;
}

// Catches the interactive interrupt (SIGINT) while the main task runs: the
// task is cancelled without a shutdown message. When the platform refuses,
// the interrupt keeps its default effect.
void register_interrupt_handler(ShutdownState& state) {
  boost::system::error_code ignored;
  state.signals->add(SIGINT, ignored);
}

// Catches SIGHUP while the main task runs: a reload in continuous mode,
// nothing in one-shot mode (instead of the signal's default end).
void register_reload_handler(ShutdownState& state) {
  boost::system::error_code ignored;
  state.signals->add(SIGHUP, ignored);
}

void unregister_reload_handler(ShutdownState& state) noexcept {
  boost::system::error_code ignored;
  state.signals->remove(SIGHUP, ignored);
  qls::utils::ignore_hangup_signal();
}

// Installs the handlers and starts waiting for their signals.
void register_signal_handlers(ShutdownState& state, const asio::any_io_executor& executor) {
  state.signals.emplace(executor);
  state.sigterm_installed = _register_sigterm_handler(state);
  if (!state.sigterm_installed) return;
  register_interrupt_handler(state);
  register_reload_handler(state);
  state.task_running = true;
  wait_for_signals(state);
}

// Gives SIGTERM its default effect again; a refusal is ignored.
void _unregister_sigterm_handler(ShutdownState& state) noexcept {
  boost::system::error_code ignored;
  state.signals->remove(SIGTERM, ignored);
}

void unregister_interrupt_handler(ShutdownState& state) noexcept {
  boost::system::error_code ignored;
  state.signals->remove(SIGINT, ignored);
}

// Stops waiting and gives the signals their default effect again.
void unregister_signal_handlers(ShutdownState& state) noexcept {
  state.task_running = false;
  if (!state.signals) return;
  boost::system::error_code ignored;
  state.signals->cancel(ignored);
  _unregister_sigterm_handler(state);
  unregister_interrupt_handler(state);
  unregister_reload_handler(state);
}

asio::awaitable<void> _run_app_with_sigterm_shutdown(
    const qls::config::Config& config, qls::sync::SyncMode sync_mode,
    qls::checkpoint::CheckpointStore& store, ShutdownState& state, qls::ops::Monitoring& monitoring,
    qls::sync::ConfigurationUpdates* updates, qls::ops::ServiceNotifier& notifier) {
  register_signal_handlers(state, co_await asio::this_coro::executor);
  // The metrics server and the watchdog's keep-alive live as long as the
  // run: on every way out they stop, so that the loop can end.
  struct Unregister {
    ShutdownState& state;
    qls::ops::Monitoring& monitoring;
    qls::ops::ServiceNotifier& notifier;
    ~Unregister() {
      notifier.stop_watchdog();
      monitoring.stop();
      unregister_signal_handlers(state);
    }
  } unregister{state, monitoring, notifier};
  notifier.start_watchdog();
  monitoring.start();

  bool stopped_by_sigterm = false;
  try {
    co_await qls::sync::run_app(
        config, sync_mode, qls::sync::DEFAULT_LOG_BATCH_QUEUE_MAX_SIZE, store,
        qls::sync::AppRunnerOverrides{.statistics = monitoring.statistics(),
                                      .configuration_updates = updates,
                                      .on_started = [&notifier] { notifier.ready(); }});
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted || !state.sigterm_requested) throw;
    stopped_by_sigterm = true;
  }
  if (stopped_by_sigterm)
    qls::logging::get_logger().info("Quvela Log Sync stopped by signal: signal=SIGTERM");
}

// Maps how the main task ended to the exit status, logging the failure.
int report_run_outcome(const std::exception_ptr& outcome, const ShutdownState& state,
                       const qls::config::Config& config, const Logger& logger) {
  if (!outcome) return 0;
  const bool details = config.log.debug;
  try {
    std::rethrow_exception(outcome);
  } catch (const qls::exceptions::SyncRunError& error) {
    logger.log_error(Level::ERROR, fmt::format("Synchronization failed: {}", error.what()), outcome,
                     false);
    return 1;
  } catch (const qls::exceptions::LogLookbackExceededException& error) {
    logger.log_error(Level::ERROR, fmt::format("Synchronization cannot start: {}", error.what()),
                     outcome, false);
    return 1;
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted && state.interrupted) {
      logger.info("Quvela Log Sync stopped by user.");
      return 0;
    }
    logger.log_error(Level::ERROR,
                     fmt::format("Unexpected synchronization error: {}", error.what()), outcome,
                     details);
  } catch (const std::exception& error) {
    logger.log_error(Level::ERROR,
                     fmt::format("Unexpected synchronization error: {}", error.what()), outcome,
                     details);
  } catch (...) {
    logger.log_error(Level::ERROR, "Unexpected synchronization error: unknown error", outcome,
                     details);
  }
  return 1;
}

constexpr std::string_view RELOAD_FAILED_MESSAGE =
    "Configuration reload failed, the running configuration stays: ";

// SIGHUP in continuous mode: reads the configuration again as at start-up
// (unknown keys warned about, the same checks, each job's start time against
// the Admin API's lookback and its checkpoint). A valid one goes to the runner,
// which replaces the jobs at their next safe point, and to the metrics; an
// invalid one is logged and the running configuration stays.
void reload_configuration(const ParsedArguments& parsed,
                          const qls::checkpoint::CheckpointStore& store,
                          const qls::config::Config& startup_config,
                          qls::sync::ConfigurationUpdates& updates,
                          qls::ops::Monitoring& monitoring) {
  Logger logger = qls::logging::get_logger();
  logger.info("Configuration reload requested: signal=SIGHUP");
  std::shared_ptr<const qls::config::Config> config;
  try {
    config = std::make_shared<const qls::config::Config>(_load_config(
        parsed,
        [&logger](std::string_view path) { logger.warning("{}{}", UNKNOWN_KEY_MESSAGE, path); }));
  } catch (const qls::exceptions::ConfigException& error) {
    logger.log_error(
        Level::ERROR,
        fmt::format("{}Invalid configuration: {}", RELOAD_FAILED_MESSAGE, error.what()),
        std::current_exception(), false);
    return;
  } catch (...) {
    logger.log(
        Level::ERROR,
        fmt::format("{}Error occurred while reading configuration file.", RELOAD_FAILED_MESSAGE),
        std::current_exception());
    return;
  }
  for (const auto& job : config->sync_jobs) {
    std::string lookback_error;
    (void)qls::ops::describe_job(job, config->quvela, store, lookback_error);
    if (!lookback_error.empty()) {
      logger.error("{}Synchronization cannot start: {}", RELOAD_FAILED_MESSAGE, lookback_error);
      return;
    }
  }
  if (!(config->log == startup_config.log))
    logger.warning("Configuration reload keeps the running log section until the next start.");
  if (!(config->metrics == startup_config.metrics))
    logger.warning("Configuration reload keeps the running metrics section until the next start.");
  if (config->global_config.page_memory_budget_mib !=
      startup_config.global_config.page_memory_budget_mib)
    logger.warning(
        "Configuration reload keeps the running global.page_memory_budget_mib until the next "
        "start.");
  monitoring.use_configuration(config);
  updates.publish(std::move(config));
}

// Start-up from the loaded configuration on; bootstrap logging is in force.
int run_with_logging(const ParsedArguments& parsed, qls::sync::SyncMode sync_mode,
                     const fs::path& logs_dir_path,
                     const qls::checkpoint::CheckpointStoreOptions& store_options, Logger logger) {
  std::optional<qls::config::Config> config;
  // A typo in a key would otherwise pass unnoticed, its default in force. The
  // warnings wait until the configuration is read: text lines go out through
  // the bootstrap logging as before, JSON lines only once the application
  // logging writes JSON, so that a JSON log holds nothing else.
  std::vector<std::string> unknown_keys;
  const auto warn_unknown_keys = [&unknown_keys](const Logger& to) {
    for (const auto& path : unknown_keys) to.warning("{}{}", UNKNOWN_KEY_MESSAGE, path);
    unknown_keys.clear();
  };
  try {
    config.emplace(_load_config(
        parsed, [&unknown_keys](std::string_view path) { unknown_keys.emplace_back(path); }));
  } catch (const qls::exceptions::ConfigException& error) {
    warn_unknown_keys(logger);
    logger.log_error(Level::ERROR, fmt::format("Invalid configuration: {}", error.what()),
                     std::current_exception(), false);
    return 1;
  } catch (...) {
    warn_unknown_keys(logger);
    logger.log(Level::ERROR, "Error occurred while reading configuration file.",
               std::current_exception());
    return 1;
  }

  if (config->log.format == qls::config::LogFormat::TEXT) warn_unknown_keys(logger);
  try {
    logger = qls::logging::configure_app_logging(config->log, logs_dir_path);
  } catch (const qls::exceptions::LoggerException& error) {
    warn_unknown_keys(logger);
    logger.log_error(Level::ERROR,
                     fmt::format("Cannot configure application logging: {}", error.what()),
                     std::current_exception(), config->log.debug);
    return 1;
  }
  warn_unknown_keys(logger);

  logger.info("Quvela Log Sync started: version={}", qls::APP_VERSION);
  logger.info("Synchronization mode selected: sync_mode={}", qls::sync::to_text(sync_mode));

  ShutdownState state;
  std::exception_ptr outcome;
  {
    asio::io_context io;
    // Delivery does not depend on the metrics socket: a bind that fails is
    // logged and retried on the server's own thread while the jobs run.
    std::optional<qls::ops::Monitoring> monitoring;
    monitoring.emplace(*config);
    qls::sync::ConfigurationUpdates updates;
    // Declared after the loop, so that saves still posting to it have ended
    // when the store goes.
    const auto store = qls::checkpoint::make_checkpoint_store(*config, store_options);
    qls::ops::ServiceNotifier notifier(io.get_executor());
    state.notifier = &notifier;
    const bool reloads = sync_mode == qls::sync::SyncMode::CONTINUOUS;
    if (reloads)
      state.reload = [&] {
        notifier.reloading();
        reload_configuration(parsed, *store, *config, updates, *monitoring);
        notifier.ready();
      };
    asio::co_spawn(io,
                   _run_app_with_sigterm_shutdown(*config, sync_mode, *store, state, *monitoring,
                                                  reloads ? &updates : nullptr, notifier),
                   asio::bind_cancellation_slot(
                       state.main_task_cancellation.slot(),
                       [&outcome](std::exception_ptr error) { outcome = std::move(error); }));
    // Runs past the main task's end until every pending handler has run, so a
    // checkpoint save still busy on a worker thread completes first.
    io.run();
    state.signals.reset();
    state.reload = nullptr;
    state.notifier = nullptr;
  }
  return report_run_outcome(outcome, state, *config, logger);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a reload request that comes this early must not end
  // the process, and nothing it reads (secrets) may reach a core file.
  qls::utils::ignore_hangup_signal();
  qls::utils::forbid_core_dumps();
  // The TLS library would write session keys to the file this names; nothing
  // of the environment may weaken the program's connections.
  ::unsetenv("SSLKEYLOGFILE");
  // Response bodies and batches are a few MiB at most and come and go many
  // times a second: keep them in the heap, where freed memory is reused,
  // instead of mapping fresh pages (and faulting them in) for each one.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  ParsedArguments parsed = _parse_arguments(argc, argv);
  qls::sync::SyncMode sync_mode = _get_sync_mode(parsed);
  fs::path logs_dir_path = non_empty(parsed.logs_dir_path).value_or(qls::default_logs_dir_path());
  const qls::checkpoint::CheckpointStoreOptions store_options{
      .checkpoints_dir_path =
          non_empty(parsed.checkpoints_dir_path).value_or(qls::default_checkpoints_dir_path())};
  if (parsed.validate || parsed.test_connections || parsed.dry_run)
    return check_configuration(parsed, logs_dir_path, store_options);

  Logger logger = qls::logging::get_logger();
  try {
    logger = qls::logging::configure_bootstrap_logging(logs_dir_path);
  } catch (const qls::exceptions::LoggerException& error) {
    std::cerr << (qls::utils::is_journal_stream(STDERR_FILENO) ? "<3>" : "")
              << "Cannot configure logging: " << error.what() << '\n'
              << std::flush;
    return 1;
  }

  int status = 1;
  try {
    status = run_with_logging(parsed, sync_mode, logs_dir_path, store_options, logger);
  } catch (...) {
    logger.log(Level::ERROR, "Unexpected error.", std::current_exception());
  }
  qls::logging::shutdown_app_logging();
  return status;
}
