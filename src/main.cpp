// quvela-log-sync: reads the command line, brings logging up, loads the
// configuration and runs the application runner as the main task of one
// event loop, turning its outcome into the exit status.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
#include "ops/progress_display.hpp"
#include "ops/run_signals.hpp"
#include "ops/service_notifier.hpp"
#include "sync/app_runner.hpp"
#include "sync/configuration_updates.hpp"
#include "sync/sync_mode.hpp"
#include "utils/command_line.hpp"
#include "utils/journal_stream.hpp"
#include "utils/process_hardening.hpp"
#include "utils/status_writer.hpp"
#include "utils/text.hpp"
#include "utils/time_source.hpp"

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
  std::optional<std::string> instance_id;
  bool once = false;
  bool validate = false;
  bool test_connections = false;
  bool dry_run = false;
  std::optional<std::string> job;  // --dry-run's one job
  // --progress (true), --no-progress (false), or neither.
  std::optional<bool> progress;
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
  parser.add_flag("--progress",
                  "Show the run's progress on standard error even when it is not a terminal.");
  parser.add_flag("--no-progress",
                  "Show no progress on standard error, even when it is a terminal.");
  parser.add_mutually_exclusive({"--progress", "--no-progress"});
  parser.add_value_option("--instance-id",
                          "Name of this instance in a fleet sharing an etcd checkpoint store "
                          "(default: the host name, a dash and the process id).");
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
  ParsedArguments arguments{parsed.value("config_dir_path"), parsed.value("config_file_path"),
                            parsed.value("logs_dir_path"),   parsed.value("checkpoints_dir_path"),
                            parsed.value("instance_id"),     parsed.flag("once"),
                            parsed.flag("validate"),         parsed.flag("test_connections"),
                            parsed.flag("dry_run"),          parsed.value("job")};
  if (parsed.flag("progress")) arguments.progress = true;
  if (parsed.flag("no_progress")) arguments.progress = false;
  std::optional<std::string> usage_error;
  if (arguments.dry_run && arguments.validate)
    usage_error = "argument --dry-run: not allowed with argument --validate";
  else if (arguments.dry_run && arguments.test_connections)
    usage_error = "argument --dry-run: not allowed with argument --test-connections";
  else if (arguments.job && !arguments.dry_run)
    usage_error = "argument --job: allowed only with argument --dry-run";
  else if (non_empty(arguments.instance_id) && !qls::is_valid_instance_id(*arguments.instance_id))
    usage_error =
        "argument --instance-id: at most 128 letters, digits, '.', '_', ':' or '-' expected";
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

// Where the configuration is read from: --config-file-path, else
// --config-dir-path, else the default directory.
qls::config::ConfigSource config_source(const ParsedArguments& parsed) {
  if (auto file = non_empty(parsed.config_file_path)) return {.file = fs::path(*file), .dir = {}};
  return {.file = std::nullopt,
          .dir = non_empty(parsed.config_dir_path).value_or(qls::default_config_dir_path())};
}

constexpr std::string_view UNKNOWN_KEY_MESSAGE = "Unknown configuration key ignored: ";
constexpr std::string_view PLACEHOLDER_MESSAGE = "Placeholder still to replace: ";

// What the command line decides for a run, worked out once.
struct RunSettings {
  qls::sync::SyncMode sync_mode;
  qls::config::ConfigSource config_source;
  fs::path logs_dir_path;
  qls::checkpoint::CheckpointStoreOptions store_options;
  // --progress (true), --no-progress (false), or neither.
  std::optional<bool> progress;
};

RunSettings run_settings(const ParsedArguments& parsed) {
  return RunSettings{
      .sync_mode = _get_sync_mode(parsed),
      .config_source = config_source(parsed),
      .logs_dir_path = non_empty(parsed.logs_dir_path).value_or(qls::default_logs_dir_path()),
      .store_options =
          {.checkpoints_dir_path =
               non_empty(parsed.checkpoints_dir_path).value_or(qls::default_checkpoints_dir_path()),
           .instance_id = non_empty(parsed.instance_id).value_or(qls::default_instance_id()),
           .one_shot = parsed.once},
      .progress = parsed.progress,
  };
}

// The progress display on standard error, drawn on the run's loop: by
// default only when standard error is a terminal, so that pipes, files and
// the journal get exactly the log lines.
std::optional<qls::ops::ProgressOptions> _progress_options(const RunSettings& settings,
                                                           const asio::any_io_executor& executor) {
  const char* term = std::getenv("TERM");
  const auto style = qls::ops::choose_progress_style(
      settings.progress, qls::utils::is_terminal(STDERR_FILENO), term ? term : "");
  if (!style) return std::nullopt;
  return qls::ops::ProgressOptions{.executor = executor,
                                   .settings = {.style = *style, .mode = settings.sync_mode}};
}

// --validate and --test-connections: loads the configuration as a run would
// and reports on it, then (for --test-connections) tries every connection it
// names, with plain lines on standard output and error; no log file, no lock,
// nothing written. Returns the exit status.
int check_configuration(const ParsedArguments& parsed, const RunSettings& settings) {
  const qls::logging::JournalPrioritiesOnStderr priorities{std::string(UNKNOWN_KEY_MESSAGE)};
  const qls::config::LoadedConfig loaded = qls::config::load_config(settings.config_source);
  for (const auto& path : loaded.unknown_keys) std::cerr << UNKNOWN_KEY_MESSAGE << path << '\n';
  if (!loaded.config) {
    // A refused configuration also names every placeholder of the packaged
    // template left in it, not only the first value refused.
    if (loaded.refused) {
      for (const auto& p : loaded.placeholders)
        std::cerr << PLACEHOLDER_MESSAGE << p.key_path << ": " << qls::utils::quoted(p.value)
                  << '\n';
      std::cerr << loaded.failure << '\n' << std::flush;
    } else {
      std::cerr << loaded.failure << '\n'
                << qls::exceptions::error_details(loaded.error) << std::flush;
    }
    return 1;
  }
  const qls::config::Config& config = *loaded.config;
  const auto store = qls::checkpoint::make_checkpoint_store(config, settings.store_options);
  if (parsed.dry_run) {
    try {
      return qls::ops::dry_run(config, parsed.job, *store, std::cout, std::cerr);
    } catch (...) {
      std::cout.flush();
      std::cerr << "Dry run could not run: "
                << qls::ops::describe_probe_failure(std::current_exception(),
                                                    qls::ops::configuration_secrets(config))
                << '\n'
                << std::flush;
      return 1;
    }
  }
  const int status =
      qls::ops::report_configuration(config, settings.logs_dir_path, *store, std::cout, std::cerr);
  if (!parsed.test_connections) return status;
  try {
    return std::max(
        status, qls::ops::test_connections(config, std::cout, {.checkpoint_store = store.get()}));
  } catch (...) {
    std::cout.flush();
    std::cerr << "Connection tests could not run.\n"
              << qls::exceptions::error_details(std::current_exception()) << '\n'
              << std::flush;
    return 1;
  }
}

asio::awaitable<void> _run_app_with_sigterm_shutdown(const qls::config::Config& config,
                                                     qls::sync::SyncMode sync_mode,
                                                     qls::checkpoint::CheckpointStore& store,
                                                     qls::ops::RunSignals& signals,
                                                     qls::ops::Monitoring& monitoring,
                                                     qls::sync::ConfigurationUpdates* updates,
                                                     qls::ops::ServiceNotifier& notifier) {
  signals.install(co_await asio::this_coro::executor);
  // The metrics server and the watchdog's keep-alive live as long as the
  // run: on every way out they stop, so that the loop can end.
  struct Unregister {
    qls::ops::RunSignals& signals;
    qls::ops::Monitoring& monitoring;
    qls::ops::ServiceNotifier& notifier;
    ~Unregister() {
      notifier.stop_watchdog();
      monitoring.stop();
      signals.uninstall();
    }
  } unregister{signals, monitoring, notifier};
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
    if (error.code() != asio::error::operation_aborted || !signals.stop_requested()) throw;
    stopped_by_sigterm = true;
  }
  if (stopped_by_sigterm)
    qls::logging::get_logger().info("Quvela Log Sync stopped by signal: signal=SIGTERM");
}

// Maps how the main task ended to the exit status, logging the failure.
int report_run_outcome(const std::exception_ptr& outcome, const qls::ops::RunSignals& signals,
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
    if (error.code() == asio::error::operation_aborted && signals.interrupted()) {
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

// A failed load as a run's log shows it, after `prefix`: a refused
// configuration without its cause's details, any other failure with them.
void log_load_failure(const Logger& logger, const qls::config::LoadedConfig& loaded,
                      std::string_view prefix = {}) {
  const std::string message = fmt::format("{}{}", prefix, loaded.failure);
  if (loaded.refused)
    logger.log_error(Level::ERROR, message, loaded.error, false);
  else
    logger.log(Level::ERROR, message, loaded.error);
}

constexpr std::string_view RELOAD_FAILED_MESSAGE =
    "Configuration reload failed, the running configuration stays: ";

// SIGHUP in continuous mode: reads the configuration again as at start-up
// (unknown keys warned about, the same checks, each job's start time against
// the Admin API's lookback and its checkpoint). A valid one goes to the runner,
// which replaces the jobs at their next safe point, and to the metrics; an
// invalid one is logged and the running configuration stays. What a reload
// cannot change is config::KEPT_UNTIL_RESTART.
void reload_configuration(const qls::config::ConfigSource& source,
                          const qls::checkpoint::CheckpointStore& store,
                          const qls::config::Config& startup_config,
                          qls::sync::ConfigurationUpdates& updates,
                          qls::ops::Monitoring& monitoring) {
  Logger logger = qls::logging::get_logger();
  logger.info("Configuration reload requested: signal=SIGHUP");
  qls::config::LoadedConfig loaded = qls::config::load_config(source);
  for (const auto& path : loaded.unknown_keys) logger.warning("{}{}", UNKNOWN_KEY_MESSAGE, path);
  if (!loaded.config) {
    log_load_failure(logger, loaded, RELOAD_FAILED_MESSAGE);
    return;
  }
  auto config = std::make_shared<const qls::config::Config>(std::move(*loaded.config));
  const qls::utils::NaiveDateTime now = qls::utils::NaiveDateTime::local_now();
  for (const auto& job : config->sync_jobs) {
    const auto report = qls::ops::report_job(job, config->account_of(job), store, now);
    if (report.lookback_refusal) {
      logger.error("{}Synchronization cannot start: {}", RELOAD_FAILED_MESSAGE,
                   *report.lookback_refusal);
      return;
    }
  }
  for (const auto& part : qls::config::KEPT_UNTIL_RESTART)
    if (part.changed(startup_config, *config))
      logger.warning("Configuration reload keeps the running {} until the next start.", part.name);
  monitoring.use_configuration(config);
  updates.publish(std::move(config));
}

// Start-up from the loaded configuration on; bootstrap logging is in force.
int run_with_logging(const RunSettings& settings, Logger logger) {
  // A typo in a key would otherwise pass unnoticed, its default in force. The
  // warnings wait until the configuration is read: text lines go out through
  // the bootstrap logging as before, JSON lines only once the application
  // logging writes JSON, so that a JSON log holds nothing else.
  qls::config::LoadedConfig loaded = qls::config::load_config(settings.config_source);
  const auto warn_unknown_keys = [&loaded](const Logger& to) {
    for (const auto& path : loaded.unknown_keys) to.warning("{}{}", UNKNOWN_KEY_MESSAGE, path);
    loaded.unknown_keys.clear();
  };
  if (!loaded.config) {
    warn_unknown_keys(logger);
    log_load_failure(logger, loaded);
    return 1;
  }
  const qls::config::Config& config = *loaded.config;

  if (config.log.format == qls::config::LogFormat::TEXT) warn_unknown_keys(logger);
  try {
    logger = qls::logging::configure_app_logging(config.log, settings.logs_dir_path);
  } catch (const qls::exceptions::LoggerException& error) {
    warn_unknown_keys(logger);
    logger.log_error(Level::ERROR,
                     fmt::format("Cannot configure application logging: {}", error.what()),
                     std::current_exception(), config.log.debug);
    return 1;
  }
  warn_unknown_keys(logger);

  // In a fleet, the instance's name is in the start line; otherwise the line
  // stays as it was.
  if (config.checkpoint_store.kind == qls::config::CheckpointStoreKind::ETCD)
    logger.info("Quvela Log Sync started: version={} instance={}", qls::APP_VERSION,
                settings.store_options.instance_id);
  else
    logger.info("Quvela Log Sync started: version={}", qls::APP_VERSION);
  logger.info("Synchronization mode selected: sync_mode={}",
              qls::sync::to_text(settings.sync_mode));

  qls::ops::RunSignals signals;
  std::exception_ptr outcome;
  {
    asio::io_context io;
    // Delivery does not depend on the metrics socket: a bind that fails is
    // logged and retried on the server's own thread while the jobs run.
    std::optional<qls::ops::Monitoring> monitoring;
    monitoring.emplace(config, qls::utils::real_time(), qls::ops::MetricsServerOptions{},
                       _progress_options(settings, io.get_executor()));
    qls::sync::ConfigurationUpdates updates;
    // What a fleet's store reports to the metrics and the health check.
    qls::checkpoint::CheckpointStoreStatus store_status(settings.store_options.instance_id);
    qls::checkpoint::CheckpointStoreOptions store_options = settings.store_options;
    store_options.status = &store_status;
    // Declared after the loop, so that saves still posting to it have ended
    // when the store goes.
    const auto store = qls::checkpoint::make_checkpoint_store(config, store_options);
    if (config.checkpoint_store.kind == qls::config::CheckpointStoreKind::ETCD)
      monitoring->use_store_status(&store_status);
    qls::ops::ServiceNotifier notifier(io.get_executor());
    signals.set_notifier(&notifier);
    const bool reloads = settings.sync_mode == qls::sync::SyncMode::CONTINUOUS;
    if (reloads)
      signals.set_reload([&] {
        notifier.reloading();
        reload_configuration(settings.config_source, *store, config, updates, *monitoring);
        notifier.ready();
      });
    asio::co_spawn(
        io,
        _run_app_with_sigterm_shutdown(config, settings.sync_mode, *store, signals, *monitoring,
                                       reloads ? &updates : nullptr, notifier),
        asio::bind_cancellation_slot(
            signals.main_task_cancellation().slot(),
            [&outcome](std::exception_ptr error) { outcome = std::move(error); }));
    // Runs past the main task's end until every pending handler has run, so a
    // checkpoint save still busy on a worker thread completes first.
    io.run();
    signals.reset();
  }
  return report_run_outcome(outcome, signals, config, logger);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Before anything else: a reload request that comes this early must not
  // end the process, and nothing it reads (secrets) may reach a core file.
  qls::utils::ignore_hangup_signal();
  qls::utils::forbid_core_dumps();
  // The TLS library would write session keys to the file this names; nothing
  // of the environment may weaken the program's connections.
  ::unsetenv("SSLKEYLOGFILE");
  // 2. Response bodies and batches are a few MiB at most and come and go many
  // times a second: keep them in the heap, where freed memory is reused,
  // instead of mapping fresh pages (and faulting them in) for each one.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // 3. The command line (--help, --version and a usage error exit here).
  const ParsedArguments parsed = _parse_arguments(argc, argv);
  const RunSettings settings = run_settings(parsed);
  // 4. --validate, --test-connections and --dry-run report on standard
  // output and error, without logging, a hold or anything written.
  if (parsed.validate || parsed.test_connections || parsed.dry_run)
    return check_configuration(parsed, settings);

  // 5. Logging to the logs folder and standard error until the configuration
  // says more.
  Logger logger = qls::logging::get_logger();
  try {
    logger = qls::logging::configure_bootstrap_logging(settings.logs_dir_path);
  } catch (const qls::exceptions::LoggerException& error) {
    std::cerr << (qls::utils::is_journal_stream(STDERR_FILENO) ? "<3>" : "")
              << "Cannot configure logging: " << error.what() << '\n'
              << std::flush;
    return 1;
  }

  // 6. Load and check the configuration, bring the application logging up
  // and run the jobs until they end or a signal stops them.
  int status = 1;
  try {
    status = run_with_logging(settings, logger);
  } catch (...) {
    logger.log(Level::ERROR, "Unexpected error.", std::current_exception());
  }
  qls::logging::shutdown_app_logging();
  return status;
}
