// The packaged program run the way its unit runs it: the extracted binary
// with exactly the unit's ExecStart arguments, each absolute path moved under
// a temporary root, as an unprivileged user with the unit's umask, owning
// the folders systemd would make for it and reading its configuration folder
// through its group, as the package leaves it; secrets in the environment as
// the unit's EnvironmentFile gives them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "packaging/support/package_support.hpp"

namespace qls::packaging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The numeric user and group id that own the service's folders and that the program runs under.
// Giving folders away with chown and switching to another id with setpriv both need the test
// itself to run as root.
constexpr int NOBODY = 65534;

// Each test unpacks the package afresh into its own root, so it may rewrite the configuration and
// fill the log without touching another test. SetUp turns the unit's two commands into argument
// lists, and start() later wraps one of them in the user, the umask and the environment of the
// service.
class PackagedService : public ::testing::Test {
 protected:
  void SetUp() override {
    // dpkg-deb -x only unpacks the files and runs no maintainer script, so the folders and
    // ownership that an installation adds are set by hand further down.
    const auto x = run_command(fmt::format("dpkg-deb -x {} {}", shell_word(package_file().string()),
                                           shell_word(root().string())));
    ASSERT_EQ(x.status, 0) << x.output;
    const auto unit = read_unit(root() / "lib/systemd/system/quvela-log-sync.service");
    // The pairs point at the two member vectors so that one loop fills both. A setting that the
    // unit lacks makes at() throw, which fails the test.
    for (const auto& [name, command] :
         {std::pair{"ExecStartPre", &exec_start_pre_}, std::pair{"ExecStart", &exec_start_}}) {
      // Only front() is read below, so a second command under the same name must not go unnoticed.
      ASSERT_EQ(unit.at(name).size(), 1u) << name;
      // The leading slash is dropped because joining a path with an absolute one discards the left
      // side: "/etc/a" becomes root() / "etc/a". A word that does not begin with a slash, such as
      // an option, is passed on unchanged.
      for (auto word : words(unit.at(name).front()))
        command->push_back(word.starts_with("/") ? (root() / word.substr(1)).string() : word);
    }
    for (const char* dir : {"var/log/quvela-log-sync", "var/lib/quvela-log-sync"}) {
      fs::create_directories(root() / dir);
      ASSERT_EQ(::chown((root() / dir).c_str(), NOBODY, NOBODY), 0);
      // This replaces the whole mode with 0700, so the program gets in as the owner and nobody
      // else but root does.
      fs::permissions(root() / dir, fs::perms::owner_all);
    }
    // Root stays the owner and the group gets read and enter rights only, mode 0750. The program
    // can thus reach its configuration but cannot create or replace files in the folder.
    ASSERT_EQ(::chown((root() / "etc/quvela-log-sync").c_str(), 0, NOBODY), 0);
    fs::permissions(root() / "etc/quvela-log-sync",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // One level below the temporary folder, so that program.out and program.err lie beside the tree
  // and are not counted by tree(root()).
  fs::path root() const { return dir_.path() / "root"; }
  fs::path config_file() const { return root() / "etc/quvela-log-sync/config.yaml"; }
  fs::path checkpoints_dir() const { return root() / "var/lib/quvela-log-sync"; }
  // Reads the file anew at each call, which lets the tests poll it while the program runs.
  std::string program_log() const {
    return e2e::read_file(root() / "var/log/quvela-log-sync/quvela-log-sync.log");
  }

  // Truncating in place keeps the owner and mode that the file got from the package, so the
  // program still reads it with the packaged rights.
  void write_config(const std::string& text) const {
    std::ofstream(config_file(), std::ios::trunc) << text;
  }

  // Starts the unit's ExecStart command, or its ExecStartPre one; with a
  // `core_dir`, in that folder and with no limit on the size of a core file.
  std::unique_ptr<e2e::Process> start(
      const std::vector<std::string>& extra = {},
      std::map<std::string, std::string> secrets = e2e::E2eEnvironment::secrets_env(),
      bool pre = false, const std::optional<fs::path>& core_dir = std::nullopt) {
    const auto& exec = pre ? exec_start_pre_ : exec_start_;
    // exec makes the program take the shell's place, so no shell is left between it and the
    // signals a test sends. The umask, working folder and core limit set before it carry over to
    // the program.
    const std::string shell =
        core_dir ? fmt::format("umask 0077 && cd {} && ulimit -c unlimited && exec \"$@\"",
                               shell_word(core_dir->string()))
                 : "umask 0077 && exec \"$@\"";
    // The ids change before the shell starts, so cd is done with the service user's rights.
    // Clearing the groups matters because the root test's supplementary groups would otherwise
    // remain. The closing "_" fills the shell's $0, so "$@" begins with the program's own path.
    std::vector<std::string> command = {"setpriv",
                                        fmt::format("--reuid={}", NOBODY),
                                        fmt::format("--regid={}", NOBODY),
                                        "--clear-groups",
                                        "--no-new-privs",
                                        "sh",
                                        "-c",
                                        shell,
                                        "_"};
    command.insert(command.end(), exec.begin(), exec.end());
    command.insert(command.end(), extra.begin(), extra.end());
    return std::make_unique<e2e::Process>(
        e2e::Process::Options{.argv = env_.trusting_test_ca(command),
                              .env = std::move(secrets),
                              .stdout_path = dir_.path() / "program.out",
                              .stderr_path = dir_.path() / "program.err"});
  }

  std::string program_stderr() const { return e2e::read_file(dir_.path() / "program.err"); }

  TempDir dir_;
  e2e::E2eEnvironment env_;
  std::vector<std::string> exec_start_pre_;
  std::vector<std::string> exec_start_;
};

// The file is tried as shipped, then filled in by regular expressions, checked with the
// ExecStartPre command and run once for real.
TEST_F(PackagedService, ShippedConfigurationIsRefusedUntilItsPlaceholdersAreFilledIn) {
  const std::map<std::string, std::string> secrets = {{"QUVELA_SYSTEM_TOKEN", e2e::SYSTEM_TOKEN},
                                                      {"QUVELA_SECRET_KEY", e2e::SECRET_KEY}};
  const std::string shipped = e2e::read_file(config_file());
  // Both the check before the start and the program itself refuse it.
  for (const bool pre : {true, false}) {
    SCOPED_TRACE(pre ? "ExecStartPre" : "ExecStart");
    auto program = start({}, secrets, pre);
    const auto status = program->wait_for(30s);
    ASSERT_TRUE(status) << "the program did not stop";
    // Status 1 is an orderly refusal; a crash would show as 128 plus the signal number.
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(program_stderr(), HasSubstr("Invalid configuration: "));
    EXPECT_THAT(program_stderr(), HasSubstr("<Admin API host name>"));
    // The check names every placeholder still to replace.
    if (pre)
      EXPECT_THAT(program_stderr(),
                  HasSubstr("Placeholder still to replace: quvela.api_server: "
                            "'https://<Admin API host name>'\n"
                            "Placeholder still to replace: sync_jobs[0].target.hostname: "
                            "'<SIEM receiver host name>'\n"
                            "Invalid configuration: "));
    // Both passes write to the same path, so the first pass's messages are removed before the
    // second is judged.
    fs::remove(dir_.path() / "program.err");
  }
  // A template, not a trial set-up: no simulator, no local receiver, no
  // sample secrets.
  for (const char* absent : {"localhost", "simulator", "test-", "5140", "8443"})
    EXPECT_THAT(shipped, Not(HasSubstr(absent))) << absent;

  // Filled in as its header asks, the same file runs.
  env_.start_simulator();
  env_.control("POST", "/__control/records/audit", e2e::make_records("audit", 0, 20));
  e2e::Receiver receiver = env_.start_receiver();
  // $1 puts back the captured indentation, which YAML needs. Starting the pattern at the line
  // break makes it replace the rest of the line, placeholder and quotes included.
  std::string filled =
      std::regex_replace(shipped, std::regex("\n( *)api_server: [^\n]*"),
                         fmt::format("\n$1api_server: \"https://localhost:{}\"", env_.api_port()));
  filled = std::regex_replace(filled, std::regex("\"<SIEM receiver host name>\""), "127.0.0.1");
  // Only spaces may stand between the line break and the key, so a longer key that merely ends in
  // "port" is left alone.
  filled = std::regex_replace(filled, std::regex("\n( *)port: [^\n]*"),
                              fmt::format("\n$1port: {}", receiver.port));
  filled = std::regex_replace(filled, std::regex("protocol: TLS"), "protocol: TCP");
  // Stops the test if no pattern matched, since the steps below would then run the unedited file.
  ASSERT_NE(filled, shipped);
  write_config(filled);
  auto program = start({}, secrets, true);
  auto status = program->wait_for(30s);
  ASSERT_TRUE(status) << "the check did not end";
  EXPECT_EQ(*status, 0) << program_stderr();
  EXPECT_THAT(e2e::read_file(dir_.path() / "program.out"),
              HasSubstr("Configuration is valid: sync_jobs=1"));

  // The log is shared by all runs in this root, so the final run is judged only by what follows
  // this offset.
  const std::size_t log_before = program_log().size();
  program = start({"--once"}, secrets);
  status = program->wait_for(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0) << program_log().substr(log_before);
  EXPECT_THAT(program_log().substr(log_before), Not(HasSubstr("ERROR")));
}

TEST_F(PackagedService, OneShotDeliversAndWritesOnlyInItsStateAndLogFolders) {
  env_.start_simulator();
  env_.control("POST", "/__control/records/audit", e2e::make_records("audit", 0, 120));
  e2e::Receiver receiver = env_.start_receiver();
  write_config(env_.config_text(audit_job_yaml("packaged", receiver.port)));
  // Taken after write_config, so that whatever is new afterwards was created by the program.
  const std::set<std::string> before = tree(root());

  auto program = start({"--once"});
  const auto status = program->wait_for(60s);
  ASSERT_TRUE(status) << "the program did not end";
  ASSERT_EQ(*status, 0) << program_log() << program_stderr();
  // The receiver may still be reading when the program has ended, hence the short wait. The wait
  // accepts 120 or more, and the next line then rejects duplicates.
  ASSERT_TRUE(e2e::eventually([&] { return receiver.lines().size() >= 120; }, 5s));
  EXPECT_EQ(receiver.lines().size(), 120u);

  std::vector<std::string> written;
  for (const auto& path : tree(root()))
    if (!before.count(path)) written.push_back(path);
  ASSERT_FALSE(written.empty());
  for (const auto& path : written) {
    EXPECT_TRUE(path.starts_with("var/lib/quvela-log-sync/") ||
                path.starts_with("var/log/quvela-log-sync/"))
        << path;
    struct stat st {};
    ASSERT_EQ(::stat((root() / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(NOBODY)) << path;
    // 077 covers the group and other bits: 0600 & 077 is 0, while 0640 & 077 is 040 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }
  EXPECT_THAT(program_log(), HasSubstr("Quvela Log Sync started: version=" QLS_VERSION));
  // The comparison adds 1 for each .json file and 0 for anything else; the single job must leave
  // exactly one.
  std::size_t checkpoints = 0;
  for (const auto& entry : fs::directory_iterator(checkpoints_dir()))
    checkpoints += entry.path().extension() == ".json";
  EXPECT_EQ(checkpoints, 1u);
}

TEST_F(PackagedService, ContinuousRunStopsCleanlyOnSigterm) {
  env_.start_simulator();
  env_.control("POST", "/__control/records/audit", e2e::make_records("audit", 0, 50));
  e2e::Receiver receiver = env_.start_receiver();
  write_config(env_.config_text(audit_job_yaml("service", receiver.port)));

  auto program = start();
  // The signal is sent only after a full cycle, so the 50 records are already due at the receiver
  // and the program is known to be up.
  ASSERT_TRUE(e2e::eventually(
      [&] {
        return program_log().find("Sync job cycle finished: job_id=service") != std::string::npos;
      },
      30s))
      << program_log() << program_stderr();
  program->signal(SIGTERM);
  const auto status = program->wait_for(30s);
  ASSERT_TRUE(status) << "the program did not stop after SIGTERM";
  // Death by an unhandled SIGTERM would give 128 + 15 = 143, so 0 shows that the program ended by
  // itself.
  EXPECT_EQ(*status, 0);
  const std::string log = program_log();
  const auto requested = log.find("Quvela Log Sync shutdown requested: signal=SIGTERM");
  const auto stopped = log.find("Quvela Log Sync stopped by signal: signal=SIGTERM");
  ASSERT_NE(requested, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(requested, stopped);
  EXPECT_EQ(receiver.lines().size(), 50u);
}

// Another process of the service's user can read neither its environment nor
// its memory, and a crash leaves no core file, unless the operator turned
// debugging on: then both happen, which shows that the test would see them.
TEST_F(PackagedService, ItsSecretsReachNoCoreFileAndNoOtherProcessUnlessDebugging) {
  env_.start_simulator();
  env_.control("POST", "/__control/records/audit", e2e::make_records("audit", 0, 20));
  e2e::Receiver receiver = env_.start_receiver();
  // A pattern that begins with "|" pipes the core to a program and one that begins with "/" names
  // an absolute path; neither would leave it in core_dir.
  const std::string core_pattern = e2e::read_file("/proc/sys/kernel/core_pattern");
  // Only a core file written into the process's own folder can be looked at
  // without changing the machine.
  const bool cores_land_in_cwd = !core_pattern.starts_with("|") && !core_pattern.starts_with("/") &&
                                 e2e::read_file("/proc/sys/fs/suid_dumpable") == "0\n";
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "log.debug: true" : "log.debug: false");
    // Both passes append to one log, so each needs its own job id; otherwise the second would take
    // the first's finished cycle for its own.
    const std::string job = debug ? "debugged" : "private";
    write_config(
        env_.config_text(audit_job_yaml(job, receiver.port), debug ? "log:\n  debug: true\n" : ""));
    const fs::path core_dir = dir_.path() / (debug ? "cores-debug" : "cores");
    fs::create_directory(core_dir);
    // The program must be able to create a core here, or an empty folder would prove nothing.
    ASSERT_EQ(::chown(core_dir.c_str(), NOBODY, NOBODY), 0);
    auto program = start({}, e2e::E2eEnvironment::secrets_env(), false, core_dir);
    ASSERT_TRUE(e2e::eventually(
        [&] {
          return program_log().find("Sync job cycle finished: job_id=" + job) != std::string::npos;
        },
        30s))
        << program_log() << program_stderr();

    const auto peer = run_command(
        fmt::format("setpriv --reuid={0} --regid={0} --clear-groups cat /proc/{1}/environ", NOBODY,
                    program->pid()));
    // One comparison serves both passes: the secret must be found exactly when debug is on. A
    // refused read leaves only cat's error message in the output.
    EXPECT_EQ(peer.output.find(e2e::SECRET_KEY) != std::string::npos, debug) << peer.output;
    // The kernel hands a non-dumpable process's /proc files to root.
    struct stat proc {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/environ", program->pid()).c_str(), &proc), 0);
    EXPECT_EQ(proc.st_uid, debug ? static_cast<uid_t>(NOBODY) : 0u);

    program->signal(SIGSEGV);
    const auto status = program->wait_for(30s);
    ASSERT_TRUE(status) << "the program did not end";
    // 139 in both passes: the program really dies of the signal, so a missing core is not due to a
    // normal exit.
    EXPECT_EQ(*status, 128 + SIGSEGV);
    std::vector<fs::path> cores;
    for (const auto& entry : fs::directory_iterator(core_dir)) cores.push_back(entry.path());
    if (!debug) {
      // The message is evaluated only when the check fails, that is, when front() exists.
      EXPECT_TRUE(cores.empty()) << cores.front();
    } else if (cores_land_in_cwd) {
      // Reached only where the kernel writes cores to the working folder; elsewhere the debug pass
      // checks the environment alone.
      ASSERT_EQ(cores.size(), 1u) << "core_pattern " << core_pattern;
      EXPECT_NE(e2e::read_file(cores.front()).find(e2e::SECRET_KEY), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qls::packaging
