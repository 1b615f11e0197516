// The built program as a whole: command line, start-up failures, exit status
// and the interactive interrupt.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/checkpoint_model.hpp"
#include "checkpoint/file_checkpoint_storage.hpp"
#include "checkpoint/job_fingerprint.hpp"
#include "config/config_loader.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "utils/fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace checkpoint = qls::checkpoint;
namespace config = qls::config;
namespace test_support = qls::test_support;
namespace utils = qls::utils;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path PROGRAM = fs::path(QLS_BINARY_DIR) / "quvela-log-sync";

// A file that does not exist or cannot be opened reads as an empty string instead of failing,
// which lets wait_for_log() poll for a log the program has yet to create.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// The program started with its output in files.
class Program {
 public:
  // Starts the child at once. Both output files are truncated here, so a second Program in the
  // same directory overwrites the output of the first; read that output before starting another.
  Program(const std::vector<std::string>& args, const fs::path& dir)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> argv{PROGRAM.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    // The pointers refer to the buffers of the strings in argv, so argv must not grow or change
    // between here and the execv() call. The null pointer added last marks the end of the list for
    // execv().
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    // O_CLOEXEC closes these descriptors at exec, while the copies dup2() makes on stdout and
    // stderr do not inherit the flag and stay open. The parent's own descriptors are released when
    // the constructor returns.
    const utils::Fd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const utils::Fd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The argument list and the files are prepared before the fork, leaving the child with nothing
    // but dup2(), execv() and _exit() to call.
    pid_ = ::fork();
    // execv() returns only on failure. _exit() then ends the child without running the test
    // process's exit handlers or flushing its copied buffers, and wait() reports 127.
    if (pid_ == 0) {
      ::dup2(out.get(), STDOUT_FILENO);
      ::dup2(err.get(), STDERR_FILENO);
      ::execv(c_argv[0], c_argv.data());
      ::_exit(127);
    }
  }
  // A known status means the child has already been reaped and its pid may belong to another
  // process, so no signal is sent. Otherwise the child is killed and waited for, so a test that
  // fails halfway leaves no running program or zombie behind.
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Meant for a child that wait() has not yet collected; after that the pid no longer refers to
  // this program.
  void signal(int sig) const { ::kill(pid_, sig); }

  // Exit status, or 128 + signal; absent when still running at the deadline.
  std::optional<int> wait(std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is asked for its status before the clock is looked at, so one that ended just
    // before the deadline is still collected. Once status_ is set the loop is skipped, and later
    // calls return the stored value without calling waitpid() on a reaped pid.
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // An exit with 2 gives 2, and death by SIGTERM (15) gives 128 + 15 = 143. Without
        // WUNTRACED, waitpid() does not report a stopped child, so a status that is not an exit is
        // a signal.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        // status_ stays empty, so the caller's comparison with an expected status fails, and the
        // destructor still kills the child.
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  // The file is read anew on each call, so during a run this gives what has been written so far;
  // call wait() first for the complete output.
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  // Empty until wait() has reaped the child. The destructor relies on this to decide whether there
  // is still a process to kill.
  std::optional<int> status_;
};

class ProgramTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test body, so a missing binary is
  // reported once per test by name and not as a puzzling status 127.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PROGRAM)) << "the program is not built: " << PROGRAM;
  }

  fs::path logs() const { return dir_ / "logs"; }
  std::string log_text() const { return read_file(logs() / "quvela-log-sync.log"); }

  // A valid configuration whose API server and target do not answer, so
  // that a continuous run keeps trying until it is stopped.
  fs::path write_unreachable_config() {
    fs::path file = dir_ / "config.yaml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a program is started on it. The secret_key text is what the interrupt test later
    // looks for in the log.
    std::ofstream(file)
        << "global:\n  secret_source: plain\n"
           "quvela:\n  api_server: https://127.0.0.1:9\n"
           "  system_token: token-value\n  secret_key: secret-value\n"
           "sync_jobs:\n  - id: nightly\n    quvela_endpoints:\n      - type: audit\n"
           "    target:\n      hostname: 127.0.0.1\n      port: 9\n"
           "      protocol: TCP\n";
    return file;
  }

  // Reads the whole log again on every round, so a line caught half written is found on a later
  // one. Returns false after 30 seconds without a match; callers should assert on the result
  // before they send a signal.
  bool wait_for_log(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  test_support::TempDir temp_{"qls-main"};
  // Initialized from temp_, so it must stay declared after it: members are initialized in
  // declaration order.
  const fs::path dir_ = temp_.path();
};

TEST_F(ProgramTest, HelpDescribesEveryOption) {
  Program program({"--help"}, dir_);
  // wait() gives an optional, and an empty one equals no number, so a program that hangs fails
  // here just like one with the wrong status.
  ASSERT_EQ(program.wait(), 0);
  const std::string out = program.out();
  EXPECT_THAT(out, StartsWith("usage: quvela-log-sync [-h]\n"));
  EXPECT_THAT(
      out, HasSubstr("[--config-dir-path CONFIG_DIR_PATH | --config-file-path CONFIG_FILE_PATH]"));
  // Each block is matched separately, which fixes its wording, line breaks and indentation but not
  // the order of the blocks.
  for (const char* text :
       {"Synchronize logs from Quvela Admin API and forward them to SIEM endpoints.\n",
        "  -h, --help            show this help message and exit\n",
        "  --config-dir-path CONFIG_DIR_PATH\n"
        "                        Path to a directory containing YAML configuration\n"
        "                        files.\n",
        "  --config-file-path CONFIG_FILE_PATH\n"
        "                        Path to a single YAML configuration file.\n",
        "  --logs-dir-path LOGS_DIR_PATH\n"
        "                        Directory where application logs should be stored.\n",
        "  --checkpoints-dir-path CHECKPOINTS_DIR_PATH\n"
        "                        Directory where checkpoint state files should be\n"
        "                        stored.\n",
        "  --once                Run one synchronization cycle and exit.\n"})
    EXPECT_THAT(out, HasSubstr(text));
  EXPECT_EQ(program.err(), "");
}

TEST_F(ProgramTest, UsageErrorsEndWithStatusTwoBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "--c" is a prefix of three long options, hence the ambiguity error that lists them. The
  // expected text is the part after "quvela-log-sync: error: ".
  const std::vector<Case> cases = {
      {{"--config-dir-path", "a", "--config-file-path", "b"},
       "argument --config-file-path: not allowed with argument --config-dir-path"},
      {{"--unknown"}, "unrecognized arguments: --unknown"},
      {{"--c", "x"},
       "ambiguous option: --c could match --config-dir-path, --config-file-path, "
       "--checkpoints-dir-path"},
      {{"stray"}, "unrecognized arguments: stray"},
      {{"--once", "--checkpoints-dir-path"},
       "argument --checkpoints-dir-path: expected one argument"},
      {{"--progress", "--no-progress"},
       "argument --no-progress: not allowed with argument --progress"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // The logs option goes in front so that the arguments under test stay last, as the case ending
    // in an option without its value needs. Had the program reached its logging set-up, this
    // directory would exist and the check at the end of the loop would fail.
    args.insert(args.begin(), {"--logs-dir-path", logs().string()});
    Program program(args, dir_);
    EXPECT_EQ(program.wait(), 2) << c.error;
    EXPECT_THAT(program.err(), StartsWith("usage: quvela-log-sync [-h]\n"));
    EXPECT_THAT(program.err(), EndsWith("\nquvela-log-sync: error: " + c.error + "\n"));
    EXPECT_EQ(program.out(), "");
    EXPECT_FALSE(fs::exists(logs())) << c.error;
  }
}

TEST_F(ProgramTest, LogsPathNamingARegularFileEndsWithStatusOne) {
  const fs::path file = dir_ / "not-a-directory";
  std::ofstream(file) << "x";
  Program program({"--logs-dir-path", file.string(), "--config-dir-path", dir_.string()}, dir_);
  ASSERT_EQ(program.wait(), 1);
  // Logging could not be set up, so the message stands on stderr without the time, level and
  // logger name that log lines carry. The comparison is exact, so further output would fail the
  // test.
  EXPECT_EQ(program.err(),
            "Cannot configure logging: Cannot create logs directory: " + file.string() + "\n");
  EXPECT_EQ(program.out(), "");
}

TEST_F(ProgramTest, DirectoryWithoutConfigurationIsAnInvalidConfiguration) {
  // A directory of its own is used because dir_ also receives the program's stdout and stderr
  // files.
  fs::create_directories(dir_ / "empty-config");
  // An empty --checkpoints-dir-path counts as absent: the default applies.
  Program program({"--config-dir-path", (dir_ / "empty-config").string(), "--logs-dir-path",
                   logs().string(), "--checkpoints-dir-path=", "--once"},
                  dir_);
  ASSERT_EQ(program.wait(), 1);
  // Logging is already running when the configuration is loaded, so the same line is expected in
  // the log file and on stderr, while the start message must be absent.
  const std::string line = "ERROR    quvelalogsync Invalid configuration: ";
  EXPECT_THAT(log_text(), HasSubstr(line));
  EXPECT_THAT(program.err(), HasSubstr(line));
  EXPECT_THAT(log_text(), Not(HasSubstr("Quvela Log Sync started")));
}

TEST_F(ProgramTest, InterruptDuringAContinuousRunStopsWithStatusZero) {
  Program program({"--config-file-path", write_unreachable_config().string(), "--logs-dir-path",
                   logs().string(), "--checkpoints-dir-path", (dir_ / "checkpoints").string()},
                  dir_);
  // The signal must wait for this message. Sent before the program handles SIGINT (2), it would
  // end the process by default action, and wait() would return 128 + 2 = 130 instead of 0.
  ASSERT_TRUE(wait_for_log("Continuous synchronization started")) << log_text() << program.err();
  program.signal(SIGINT);
  ASSERT_EQ(program.wait(), 0) << log_text();
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("INFO     quvelalogsync Quvela Log Sync started: version=1.1.0\n"));
  EXPECT_THAT(
      log,
      HasSubstr("INFO     quvelalogsync Synchronization mode selected: sync_mode=continuous\n"));
  EXPECT_THAT(log, HasSubstr("INFO     quvelalogsync Quvela Log Sync stopped by user.\n"));
  // An interrupt is reported as a stop by the user and must not also be logged as a SIGTERM
  // shutdown.
  EXPECT_EQ(count_of(log, "signal=SIGTERM"), 0u);
  EXPECT_THAT(log, Not(HasSubstr("secret-value")));
}

TEST_F(ProgramTest, SigtermDuringAContinuousRunStopsWithStatusZero) {
  Program program({"--config-file-path", write_unreachable_config().string(), "--logs-dir-path",
                   logs().string(), "--checkpoints-dir-path", (dir_ / "checkpoints").string()},
                  dir_);
  ASSERT_TRUE(wait_for_log("Continuous synchronization started")) << log_text() << program.err();
  program.signal(SIGTERM);
  // The request has to show up in the log as a step of its own, before the exit status is checked;
  // the stop message is then expected after it.
  ASSERT_TRUE(wait_for_log("shutdown requested")) << log_text();
  ASSERT_EQ(program.wait(), 0) << log_text();
  const std::string log = log_text();
  EXPECT_EQ(
      count_of(log, "INFO     quvelalogsync Quvela Log Sync shutdown requested: signal=SIGTERM\n"),
      1u);
  const auto requested = log.find("Quvela Log Sync shutdown requested: signal=SIGTERM");
  const auto stopped =
      log.find("INFO     quvelalogsync Quvela Log Sync stopped by signal: signal=SIGTERM\n");
  // Needed before the order check: npos is the largest value, so a missing stop line would
  // otherwise make the comparison below succeed. A missing request line makes that comparison fail
  // by itself.
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(requested, stopped);
  EXPECT_THAT(log, Not(HasSubstr("stopped by user")));
}

TEST_F(ProgramTest, VersionPrintsTheReleaseVersion) {
  // "--vers" is long enough to match --version alone, whereas "--v" also matches --validate and is
  // refused in the next test.
  for (const char* option : {"--version", "-V", "--vers"}) {
    // Nothing after the option is looked at, not even a usage error.
    Program program({option, "--unknown"}, dir_);
    ASSERT_EQ(program.wait(), 0) << option;
    EXPECT_EQ(program.out(), "quvela-log-sync 1.1.0\n");
    EXPECT_EQ(program.err(), "");
  }
}

TEST_F(ProgramTest, NewOptionsLeaveExistingAbbreviationsAlone) {
  // (--chec=DIR naming the checkpoints directory is shown by the validation
  // tests below, which find a saved checkpoint through it.)
  Program ambiguous({"--v"}, dir_);
  ASSERT_EQ(ambiguous.wait(), 2);
  EXPECT_THAT(ambiguous.err(),
              HasSubstr("ambiguous option: --v could match --version, --validate"));
}

// A listening socket that counts the connections made to it.
class Listener {
 public:
  // The socket is non-blocking so that accept4() in accepted() fails once no connection is
  // waiting, instead of hanging the test.
  Listener() : socket_(test_support::listen_on_loopback(SOCK_NONBLOCK)) {}
  int port() const { return socket_.port; }
  // Takes every waiting connection and closes it at once through the temporary Fd. The kernel
  // completes connections without an accept, so those made by a program that has already exited
  // are counted as well. The total carries over between calls.
  int accepted() {
    while (utils::Fd(::accept4(socket_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)).is_open())
      ++count_;
    return count_;
  }

 private:
  test_support::LoopbackListener socket_;
  int count_ = 0;
};

class ValidateTest : public ProgramTest {
 protected:
  fs::path checkpoints() const { return dir_ / "checkpoints"; }

  // Two jobs whose API server and target are the test's listeners.
  std::string config_text(const std::string& first_job_extra = {}) const {
    // {0} is the API port, {1} the target port of both jobs and {2} the extra text. The extra text
    // follows the last endpoint of the first job, so its indentation decides its owner: eight
    // spaces add a key to the authentication endpoint, four add one to the job. It must end with a
    // newline.
    return fmt::format(
        "global:\n  secret_source: plain\n"
        "quvela:\n  api_server: https://127.0.0.1:{0}\n"
        "  system_token: token-value\n  secret_key: secret-value\n"
        "sync_jobs:\n"
        "  - id: nightly\n    quvela_endpoints:\n      - type: audit\n"
        "      - type: authentication\n{2}"
        "    target:\n      hostname: 127.0.0.1\n      port: {1}\n      protocol: TCP\n"
        "      format: cef\n      envelope: rfc5424\n"
        "  - id: phones\n    checkpoint_enabled: false\n"
        "    quvela_endpoints:\n      - type: phone\n"
        "    target:\n      hostname: localhost\n      port: {1}\n      protocol: TCP\n",
        api_.port(), target_.port(), first_job_extra);
  }
  fs::path write_config(const std::string& text) const {
    const fs::path file = dir_ / "config.yaml";
    std::ofstream(file) << text;
    return file;
  }
  // Saves the first job's checkpoint as a run would have left it.
  void save_checkpoint(const std::string& text, checkpoint::EndpointCheckpoints cursors) const {
    // The fingerprint is built from the parsed text, so the checkpoint fits a validation run on
    // the same first job and API settings. Passing the text of one configuration and validating
    // another yields a checkpoint that belongs to other settings.
    const auto config = config::load_config_from_yaml_text(text, "config.yaml");
    checkpoint::FileCheckpointStorage storage(checkpoints());
    storage.save_job_checkpoint(checkpoint::JobCheckpoint(
        "nightly", checkpoint::build_job_fingerprint(config.sync_jobs[0], *config.quvela),
        std::move(cursors)));
  }
  // `--chec` abbreviates --checkpoints-dir-path, as it did before --validate.
  Program validate(const fs::path& config) const {
    // The object is returned as a temporary and so is built directly in the caller's variable.
    // Keep it that way: a copy would share the pid, and the destructor of one would kill the child
    // of the other.
    return Program({"--validate", "--config-file-path", config.string(), "--logs-dir-path",
                    logs().string(), "--chec=" + checkpoints().string()},
                   dir_);
  }
  // Nothing but the checkpoint files the test itself wrote: no log, no lock,
  // no connection.
  void expect_nothing_touched(const std::set<fs::path>& checkpoint_files = {}) {
    // Call this after the program has ended, or a later connection or file would go unseen.
    // Comparing the sets catches an added checkpoint file as well as a deleted one, and a
    // checkpoints directory that does not exist counts as empty.
    EXPECT_FALSE(fs::exists(logs()));
    std::set<fs::path> found;
    if (fs::exists(checkpoints()))
      for (const auto& entry : fs::directory_iterator(checkpoints())) found.insert(entry.path());
    EXPECT_EQ(found, checkpoint_files);
    EXPECT_EQ(api_.accepted(), 0);
    EXPECT_EQ(target_.accepted(), 0);
  }

  // Separate listeners show which side was contacted. Both are open before the test body runs, so
  // config_text() can already read their ports.
  Listener api_;
  Listener target_;
};

TEST_F(ValidateTest, ValidConfigurationPrintsOneLinePerJob) {
  Program program = validate(write_config(config_text()));
  ASSERT_EQ(program.wait(), 0) << program.err();
  const std::string target = "target=127.0.0.1:" + std::to_string(target_.port());
  // The second job sets neither format nor envelope, so its line shows the defaults json and bare.
  // "none" means that checkpoints are enabled but nothing is saved, "disabled" that the job turned
  // them off. The host is printed as configured, so localhost is not replaced by an address.
  EXPECT_EQ(program.out(), "Sync job: id=nightly endpoints=audit,authentication " + target +
                               " protocol=TCP format=cef envelope=rfc5424 checkpoint=none\n"
                               "Sync job: id=phones endpoints=phone target=localhost:" +
                               std::to_string(target_.port()) +
                               " protocol=TCP format=json envelope=bare checkpoint=disabled\n"
                               "Configuration is valid: sync_jobs=2\n");
  EXPECT_EQ(program.err(), "");
  expect_nothing_touched();
}

TEST_F(ValidateTest, SavedCursorsAreShownAndAForeignCheckpointIsNamed) {
  const std::string text = config_text();
  // Just one of the two endpoints gets a cursor, so the output shows "-" for authentication.
  save_checkpoint(text, {{"audit", checkpoint::EndpointCheckpoint("cursor-a1")}});
  const auto checkpoint_file =
      checkpoint::FileCheckpointStorage(checkpoints()).checkpoint_file_path("nightly");
  {
    Program program = validate(write_config(text));
    ASSERT_EQ(program.wait(), 0) << program.err();
    EXPECT_THAT(
        program.out(),
        HasSubstr("envelope=rfc5424 checkpoint=saved cursors=audit:cursor-a1,authentication:-\n"));
  }
  // The same job with another filter: its checkpoint belongs to other settings.
  const std::string changed = config_text("        filter: admin\n");
  {
    Program program = validate(write_config(changed));
    ASSERT_EQ(program.wait(), 0) << program.err();
    EXPECT_THAT(program.out(), HasSubstr("checkpoint=unusable error="));
    EXPECT_THAT(program.out(), HasSubstr("Configuration is valid: sync_jobs=2\n"));
  }
  // The unusable checkpoint must still be there: validation reports it without deleting it or
  // adding another file.
  expect_nothing_touched({checkpoint_file});
}

// A cursor is the Admin API's text: a printable one is shown as it is, the
// bytes of one that could break or forge a line are escaped.
TEST_F(ValidateTest, SavedCursorsAreShownInTheirPrintableForm) {
  const std::string text = config_text();
  // Kept as an array because a std::string built from the bare literal would end at the embedded
  // NUL. sizeof counts the literal's own terminator, which the "- 1" below drops, while the inner
  // NUL stays.
  static constexpr char hostile[] = "a\0b\nSync job: id=forged\x1b[2K\u2028";
  save_checkpoint(
      text, {{"audit", checkpoint::EndpointCheckpoint(std::string(hostile, sizeof hostile - 1))},
             {"authentication", checkpoint::EndpointCheckpoint(R"(1733,x-"q" \y)")}});
  Program program = validate(write_config(text));
  ASSERT_EQ(program.wait(), 0) << program.err();
  EXPECT_THAT(
      program.out(),
      HasSubstr(R"(checkpoint=saved cursors=audit:a\x00b\nSync job: id=forged\x1b[2K\u2028,)"
                R"(authentication:1733,x-"q" \y)"
                "\n"));
  // Two job lines and the closing line make three newlines; a fourth would mean that the one
  // inside the cursor had reached the output unescaped.
  EXPECT_EQ(count_of(program.out(), "\n"), 3u) << program.out();
}

TEST_F(ValidateTest, StartTimeBeyondTheLookbackFailsUnlessEveryEndpointHasACursor) {
  // Four spaces make this a key of the job, so it applies to both endpoints. The date is further
  // back than either limit, 365 days for audit and 180 for authentication, and so the error names
  // both.
  const std::string text = config_text("    from_datetime: '2020-01-01 00:00:00'\n");
  const fs::path config = write_config(text);
  {
    Program program = validate(config);
    ASSERT_EQ(program.wait(), 1);
    EXPECT_EQ(program.err(),
              "Synchronization cannot start: Sync job from_datetime is older than the allowed "
              "Quvela API log lookback for one or more endpoints and cannot be used without an "
              "existing checkpoint cursor for each affected endpoint: job_id=nightly "
              "from_datetime=2020-01-01 00:00:00 affected_endpoints=audit(max_lookback_days=365), "
              "authentication(max_lookback_days=180).\n");
    EXPECT_THAT(program.out(), Not(HasSubstr("Configuration is valid")));
  }
  // Saved with the same text that is validated, so the fingerprint matches and the cursors count.
  // With one for each endpoint, the old start time no longer prevents the start.
  save_checkpoint(text, {{"audit", checkpoint::EndpointCheckpoint("a")},
                         {"authentication", checkpoint::EndpointCheckpoint("b")}});
  Program program = validate(config);
  ASSERT_EQ(program.wait(), 0) << program.err();
  EXPECT_THAT(program.out(), HasSubstr("Configuration is valid: sync_jobs=2\n"));
}

TEST_F(ValidateTest, InvalidConfigurationGivesTheRunsMessageAndStatusOne) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The duplicate job is the third entry, hence index 2, and its id is reported although it has no
  // endpoints or target. The last error ends at "Error: " because the details that follow are not
  // compared, which is why the loop checks the beginning of stderr.
  const std::vector<Case> cases = {
      {"", "Invalid configuration: Configuration file is empty.\n"},
      {"sync_jobs: []\nquvela: {}\n",
       "Invalid configuration: Field 'api_server' is missing in the quvela section!\n"},
      {config_text() + "  - id: nightly\n",
       "Invalid configuration: Duplicate sync job id 'nightly' found in sync_jobs[2]. Job ids "
       "must be unique.\n"},
      {"a: [\n",
       "Invalid configuration: Cannot decode config.yaml file. Make sure it is in proper YAML "
       "format. Error: "},
  };
  for (const auto& c : cases) {
    Program program = validate(write_config(c.yaml));
    ASSERT_EQ(program.wait(), 1) << c.yaml;
    EXPECT_THAT(program.err(), StartsWith(c.error));
    EXPECT_EQ(program.out(), "");
  }
  Program missing = validate(dir_ / "absent.yaml");
  ASSERT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.err(), "Invalid configuration: Config file does not exist under path: " +
                               (dir_ / "absent.yaml").string() + "\n");
  expect_nothing_touched();
}

TEST_F(ValidateTest, UnknownKeysAreNamedByValidateAndWarnedAtStartUp) {
  std::string text = "extra_section: 1\n" + config_text("    per_pgae: 100\n");
  // A replacement of length zero is an insertion before the match. The first "format: cef" lies in
  // the first job's target, and the key inserted before the authentication entry falls to the
  // audit endpoint, index 0. If the searched text were missing, replace() would throw on npos.
  text.replace(text.find("      format: cef"), 0, "      envlope: bare\n");
  text.replace(text.find("      - type: authentication"), 0, "        fliter: x\n");
  const fs::path config = write_config(text);
  // Listed in the order in which the keys appear in the YAML text, because stderr is compared as a
  // whole and a different order would fail.
  const std::vector<std::string> keys = {"extra_section", "sync_jobs[0].quvela_endpoints[0].fliter",
                                         "sync_jobs[0].per_pgae", "sync_jobs[0].target.envlope"};
  {
    Program program = validate(config);
    ASSERT_EQ(program.wait(), 0) << program.err();
    std::string expected;
    for (const auto& key : keys) expected += "Unknown configuration key ignored: " + key + "\n";
    EXPECT_EQ(program.err(), expected);
    EXPECT_THAT(program.out(), HasSubstr("Configuration is valid: sync_jobs=2\n"));
  }
  // A real run on the same file, in contrast to the validation above: here the warnings must reach
  // both the log and stderr, with level and logger name.
  Program run({"--config-file-path", config.string(), "--logs-dir-path", logs().string(),
               "--checkpoints-dir-path", checkpoints().string()},
              dir_);
  ASSERT_TRUE(wait_for_log("Continuous synchronization started")) << log_text() << run.err();
  run.signal(SIGTERM);
  ASSERT_EQ(run.wait(), 0) << log_text();
  const std::string log = log_text();
  for (const auto& key : keys) {
    const std::string line =
        "WARNING  quvelalogsync Unknown configuration key ignored: " + key + "\n";
    EXPECT_EQ(count_of(log, line), 1u) << log;
    EXPECT_THAT(run.err(), HasSubstr(line));
  }
  // find() gives the first match, so this shows that the warnings begin before the start message.
  EXPECT_LT(log.find("Unknown configuration key"), log.find("Quvela Log Sync started"));
}

}  // namespace
