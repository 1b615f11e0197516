// The built program as a whole: command line, start-up failures, exit status
// and the interactive interrupt.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path PROGRAM = fs::path(QLS_BINARY_DIR) / "quvela-log-sync";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// The program started with its output in files.
class Program {
 public:
  Program(const std::vector<std::string>& args, const fs::path& dir)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> argv{PROGRAM.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execv(c_argv[0], c_argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // Exit status, or 128 + signal; absent when still running at the deadline.
  std::optional<int> wait(std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PROGRAM)) << "the program is not built: " << PROGRAM;
    char pattern[] = "/tmp/qls-main-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path logs() const { return dir_ / "logs"; }
  std::string log_text() const { return read_file(logs() / "quvela-log-sync.log"); }

  // A valid configuration whose API server and target do not answer, so
  // that a continuous run keeps trying until it is stopped.
  fs::path write_unreachable_config() {
    fs::path file = dir_ / "config.yaml";
    std::ofstream(file)
        << "global:\n  secret_source: plain\n"
           "quvela:\n  api_server: https://127.0.0.1:9\n"
           "  system_token: token-value\n  secret_key: secret-value\n"
           "sync_jobs:\n  - id: nightly\n    quvela_endpoints:\n      - type: audit\n"
           "    target:\n      hostname: 127.0.0.1\n      port: 9\n"
           "      protocol: TCP\n";
    return file;
  }

  bool wait_for_log(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(ProgramTest, HelpDescribesEveryOption) {
  Program program({"--help"}, dir_);
  ASSERT_EQ(program.wait(), 0);
  const std::string out = program.out();
  EXPECT_THAT(out, StartsWith("usage: quvela-log-sync [-h]\n"));
  EXPECT_THAT(
      out, HasSubstr("[--config-dir-path CONFIG_DIR_PATH | --config-file-path CONFIG_FILE_PATH]"));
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
  };
  for (const auto& c : cases) {
    auto args = c.args;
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
  EXPECT_EQ(program.err(),
            "Cannot configure logging: Cannot create logs directory: " + file.string() + "\n");
  EXPECT_EQ(program.out(), "");
}

TEST_F(ProgramTest, DirectoryWithoutConfigurationIsAnInvalidConfiguration) {
  fs::create_directories(dir_ / "empty-config");
  // An empty --checkpoints-dir-path counts as absent: the default applies.
  Program program({"--config-dir-path", (dir_ / "empty-config").string(), "--logs-dir-path",
                   logs().string(), "--checkpoints-dir-path=", "--once"},
                  dir_);
  ASSERT_EQ(program.wait(), 1);
  const std::string line = "ERROR    quvelalogsync Invalid configuration: ";
  EXPECT_THAT(log_text(), HasSubstr(line));
  EXPECT_THAT(program.err(), HasSubstr(line));
  EXPECT_THAT(log_text(), Not(HasSubstr("Quvela Log Sync started")));
}

TEST_F(ProgramTest, InterruptDuringAContinuousRunStopsWithStatusZero) {
  Program program({"--config-file-path", write_unreachable_config().string(), "--logs-dir-path",
                   logs().string(), "--checkpoints-dir-path", (dir_ / "checkpoints").string()},
                  dir_);
  ASSERT_TRUE(wait_for_log("Continuous synchronization started")) << log_text() << program.err();
  program.signal(SIGINT);
  ASSERT_EQ(program.wait(), 0) << log_text();
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("INFO     quvelalogsync Quvela Log Sync started: version=1.1.0\n"));
  EXPECT_THAT(
      log,
      HasSubstr("INFO     quvelalogsync Synchronization mode selected: sync_mode=continuous\n"));
  EXPECT_THAT(log, HasSubstr("INFO     quvelalogsync Quvela Log Sync stopped by user.\n"));
  EXPECT_EQ(count_of(log, "signal=SIGTERM"), 0u);
  EXPECT_THAT(log, Not(HasSubstr("secret-value")));
}

TEST_F(ProgramTest, SigtermDuringAContinuousRunStopsWithStatusZero) {
  Program program({"--config-file-path", write_unreachable_config().string(), "--logs-dir-path",
                   logs().string(), "--checkpoints-dir-path", (dir_ / "checkpoints").string()},
                  dir_);
  ASSERT_TRUE(wait_for_log("Continuous synchronization started")) << log_text() << program.err();
  program.signal(SIGTERM);
  ASSERT_TRUE(wait_for_log("shutdown requested")) << log_text();
  ASSERT_EQ(program.wait(), 0) << log_text();
  const std::string log = log_text();
  EXPECT_EQ(
      count_of(log, "INFO     quvelalogsync Quvela Log Sync shutdown requested: signal=SIGTERM\n"),
      1u);
  const auto requested = log.find("Quvela Log Sync shutdown requested: signal=SIGTERM");
  const auto stopped =
      log.find("INFO     quvelalogsync Quvela Log Sync stopped by signal: signal=SIGTERM\n");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(requested, stopped);
  EXPECT_THAT(log, Not(HasSubstr("stopped by user")));
}

}  // namespace
