/*
 * Drives the logging set-up against real files, folders and sockets and reads back what landed
 * there. A test puts the logs folder into some state, calls a configure function, logs through
 * get_logger(), and compares the file, the captured standard error or the datagrams queued in a
 * DatagramReceiver. The set-up is shared by the whole process, so AppLoggingTest shuts it down
 * after each test, before the temporary folder goes. Rotation is provoked by setting back the log
 * file's modification time, so nothing waits for midnight.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_logging_config.hpp"
#include "exceptions/exceptions.hpp"
#include "support/temp_dir.hpp"
#include "utils/fd.hpp"
#include "utils/json_value.hpp"

namespace qls::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Copies the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final line break adds no empty entry: "a\nb\n" gives two lines, whereas a blank line in the
// middle is kept and counted.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uses gmtime_r because the dated copies are named by the UTC day; local time could give a
// neighbouring date. The ten characters and their terminator fit the 16-byte buffer.
std::string utc_date(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// A real AF_UNIX datagram socket standing in for the syslog daemon.
class DatagramReceiver {
 public:
  // Once bound, the socket queues messages in the kernel, so a test can log first and call
  // receive() afterwards. Binding creates the socket file and fails if the path already exists.
  explicit DatagramReceiver(const fs::path& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is never written, so the path stays terminated
    // even when it is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd_.is_open() ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path.string());
    timeval timeout{5, 0};  // only a guard against a hang; messages are already queued
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // One recv takes exactly one datagram, so each call returns one whole syslog message in the
  // order sent. When the timeout passes without one, the marker text makes the comparison fail
  // instead of leaving the test hanging.
  std::string receive() {
    char buffer[8192];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  utils::Fd fd_;
};

class AppLoggingTest : public ::testing::Test {
 protected:
  // Only names the folder. Some tests create it in a special state, others leave that to the
  // set-up.
  void SetUp() override { logs_ = dir_ / "logs"; }
  // Runs before the members are destroyed, so logging has let go of the folder when it is removed,
  // and the next test starts without handlers.
  void TearDown() override { shutdown_app_logging(); }
  fs::path log_file() const { return logs_ / LOG_FILE_NAME; }
  // The known content lets a test see whether the file was altered. The parent folder must exist
  // already.
  void touch(const fs::path& path) { std::ofstream(path) << "old\n"; }
  // Directory order is unspecified, so callers compare the result without regard to order.
  std::vector<std::string> file_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs_))
      names.push_back(entry.path().filename());
    return names;
  }

  // Must stay above dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  test_support::TempDir temp_{"qls-logging"};
  const fs::path dir_ = temp_.path();
  fs::path logs_;
};

TEST_F(AppLoggingTest, FileLinesFollowTheFormatInUtcAndStderrGetsWarningsOnly) {
  ::setenv("TZ", "Asia/Kathmandu", 1);  // +05:45: a local time stamp would show
  ::tzset();
  configure_bootstrap_logging(logs_);
  ::testing::internal::CaptureStderr();
  get_logger("sync.job_runner").info("Sync job cycle started: job_id={}", "nightly");
  // Below the bootstrap level, so the four calls leave three lines in the file.
  get_logger("sync.job_runner").debug("Queued Quvela log batch: job_id={}", "nightly");
  get_logger().warning("Careful: value={}", 1);
  get_logger("siem.tcp_log_sender").error("Broken: x={}", 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TZ");
  ::tzset();

  auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 3u);
  const std::string stamp =
      R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z )";
  // The level is padded to eight characters and followed by a space: INFO gets five spaces,
  // WARNING two and ERROR four. MatchesRegex must match the whole line, so nothing may follow the
  // message.
  EXPECT_THAT(lines[0], MatchesRegex(stamp + "INFO     quvelalogsync\\.sync\\.job_runner "
                                             "Sync job cycle started: job_id=nightly"));
  EXPECT_THAT(lines[1], MatchesRegex(stamp + "WARNING  quvelalogsync Careful: value=1"));
  EXPECT_THAT(lines[2],
              MatchesRegex(stamp + "ERROR    quvelalogsync\\.siem\\.tcp_log_sender Broken: x=2"));
  // The same lines to the character, time stamp included, and without the INFO one.
  EXPECT_EQ(err, lines[1] + "\n" + lines[2] + "\n");

  std::tm written{};
  ASSERT_NE(::strptime(lines[0].c_str(), "%Y-%m-%dT%H:%M:%SZ", &written), nullptr);
  // Reads the stamp as UTC and compares it with the clock. A local stamp from the zone set above
  // would be 5 h 45 min, or 20700 seconds, ahead and well over the limit.
  auto skew = std::abs(static_cast<long>(::timegm(&written) - std::time(nullptr)));
  EXPECT_LT(skew, 3600) << "time stamp is not UTC";
}

TEST_F(AppLoggingTest, DebugRecordsOnlyWithDebugOn) {
  configure_app_logging(config::LogConfig{.debug = false}, logs_);
  EXPECT_FALSE(get_logger("sync.job_runner").is_debug_enabled());
  get_logger("sync.job_runner").debug("hidden");

  // A second set-up on the same folder replaces the first without a shutdown between them, and the
  // level it sets holds for the root logger and the named ones alike.
  configure_app_logging(config::LogConfig{.debug = true}, logs_);
  EXPECT_TRUE(get_logger().is_debug_enabled());
  get_logger("sync.job_runner").debug("shown");

  std::string text = read_file(log_file());
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_THAT(text, HasSubstr("Z DEBUG    quvelalogsync.sync.job_runner shown\n"));
}

TEST_F(AppLoggingTest, RecordWithDetailsAppendsTheErrorChainOnNewLines) {
  configure_bootstrap_logging(logs_);
  auto cause = std::make_exception_ptr(std::runtime_error("disk gone"));
  auto error = std::make_exception_ptr(exceptions::CheckpointException("Cannot save.", cause));
  ::testing::internal::CaptureStderr();
  get_logger().log(Level::ERROR, "Job failed: job_id=a", error);
  ::testing::internal::GetCapturedStderr();

  std::string text = read_file(log_file());
  std::string details = exceptions::error_details(error);
  // The expected block comes from error_details itself, so this line checks where it is placed;
  // the two below check that both the error and its cause are in it.
  EXPECT_THAT(text, HasSubstr("quvelalogsync Job failed: job_id=a\n" + details + "\n"));
  EXPECT_THAT(details, HasSubstr("CheckpointException"));
  EXPECT_THAT(details, HasSubstr("disk gone"));
}

// log.format: json puts one JSON object per line in the file and on standard
// error (warnings and errors there, as in text), the chain of an error with
// debug off as well; syslog messages stay text.
TEST_F(AppLoggingTest, JsonFormatWritesOneObjectPerLineToFileAndStderr) {
  // Bound before anything is logged, so both messages wait in its queue until the end of the test.
  DatagramReceiver syslog(dir_ / "syslog.sock");
  LoggingSetup setup;
  setup.format = config::LogFormat::JSON;
  setup.syslog_enabled = true;
  setup.syslog_socket_path = (dir_ / "syslog.sock").string();
  configure_logging(setup, logs_);
  auto cause = std::make_exception_ptr(std::runtime_error("disk gone"));
  auto error = std::make_exception_ptr(exceptions::CheckpointException("Cannot save.", cause));
  ::testing::internal::CaptureStderr();
  get_logger("sync.job_runner").info("Sync job cycle started: job_id={}", "nightly");
  // The false asks for no details, yet the JSON line carries error_chain; the syslog message
  // checked at the end shows no trace of it.
  get_logger().log_error(Level::ERROR, "Job failed: job_id=a", error, false);
  std::string err = ::testing::internal::GetCapturedStderr();

  auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  const auto first = utils::json::parse(lines[0]);
  EXPECT_EQ(*first.find("message"), utils::json::Value("Sync job cycle started: job_id=nightly"));
  EXPECT_EQ(*first.find("logger"), utils::json::Value("quvelalogsync.sync.job_runner"));
  // The pair from the message text is also a key of its own, while the message keeps it too.
  EXPECT_EQ(*first.find("job_id"), utils::json::Value("nightly"));
  EXPECT_THAT(
      first.find("time")->as_string(),
      MatchesRegex(
          R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9][0-9][0-9]Z)"));
  // Without an error the key is left out altogether, not written as null or an empty list.
  EXPECT_EQ(first.find("error_chain"), nullptr);
  const auto second = utils::json::parse(lines[1]);
  EXPECT_EQ(*second.find("level"), utils::json::Value("ERROR"));
  // The chain runs from the outermost error to its cause. A standard exception is given the type
  // name UnexpectedError.
  EXPECT_EQ(utils::json::write(*second.find("error_chain")),
            R"([{"type":"CheckpointException","message":"Cannot save."},)"
            R"({"type":"UnexpectedError","message":"disk gone"}])");
  EXPECT_EQ(err, lines[1] + "\n");
  syslog.receive();  // the INFO line
  EXPECT_EQ(syslog.receive(), "<11>quvelalogsync: ERROR    quvelalogsync Job failed: job_id=a");
}

TEST_F(AppLoggingTest, SetUpFailuresLeaveThePreviousLoggingInForce) {
  configure_bootstrap_logging(logs_);
  // A regular file where a folder is needed: it can be neither the logs folder itself nor the
  // parent of one, which gives the first two cases.
  touch(dir_ / "plain-file");
  fs::create_directories(dir_ / "other" /
                         LOG_FILE_NAME);  // the log file's name taken by a directory
  struct Case {
    fs::path logs;
    std::string message;
  };
  for (const auto& c :
       {Case{dir_ / "plain-file",
             "Cannot create logs directory: " + (dir_ / "plain-file").string()},
        Case{dir_ / "plain-file" / "sub",
             "Cannot create logs directory: " + (dir_ / "plain-file" / "sub").string()},
        Case{dir_ / "other",
             "Cannot create application log file in directory: " + (dir_ / "other").string()}}) {
    try {
      // Asking for debug makes a half-applied set-up visible: the debug record logged after the
      // loop would then appear in the file.
      configure_app_logging(config::LogConfig{.debug = true}, c.logs);
      ADD_FAILURE() << "set-up succeeded for " << c.logs;
    } catch (const exceptions::LoggerException& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // Goes to the first folder at the first level, which shows that three failed attempts changed
  // neither.
  get_logger().info("still bootstrap");
  get_logger().debug("not at debug");
  std::string text = read_file(log_file());
  EXPECT_THAT(text, HasSubstr("INFO     quvelalogsync still bootstrap\n"));
  EXPECT_THAT(text, Not(HasSubstr("not at debug")));
}

TEST_F(AppLoggingTest, ALinkAtTheLogFilePathIsRefusedAndTheDirectoryIsOwnerOnly) {
  const fs::path victim = dir_ / "victim";
  const fs::path linked_logs = dir_ / "linked";
  fs::create_directories(linked_logs);
  touch(victim);
  fs::create_symlink(victim, linked_logs / LOG_FILE_NAME);
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling-name");
  try {
    configure_app_logging(config::LogConfig{}, linked_logs);
    ADD_FAILURE() << "set-up followed the link";
  } catch (const exceptions::LoggerException& error) {
    EXPECT_EQ(error.what(),
              "Cannot create application log file in directory: " + linked_logs.string());
    try {
      // The outer message names only the folder; the reason and the full path are in the cause,
      // which has to be rethrown to be examined. A cause of another type would escape and fail the
      // test.
      std::rethrow_exception(error.cause());
    } catch (const std::system_error& cause) {
      EXPECT_THAT(cause.what(),
                  HasSubstr((linked_logs / LOG_FILE_NAME).string() + ": it is a symbolic link"));
    }
  }
  // The link's target must be untouched, neither truncated nor appended to.
  EXPECT_EQ(read_file(victim), "old\n");

  // With no mask in force, the 0700 found below can only come from the mode the set-up asks for. A
  // plain mkdir with 0777 would show as 0777 here.
  const mode_t old_mask = ::umask(0);
  configure_app_logging(config::LogConfig{}, dir_ / "new" / "logs");
  ::umask(old_mask);
  // Both levels are missing beforehand, so the parent must be made as private as the folder
  // itself.
  for (const fs::path& dir : {dir_ / "new", dir_ / "new" / "logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// A FIFO would hold the open for ever: neither the log file nor the dated
// copy a rotation appends to is opened or waited for when it is not a regular
// file.
TEST_F(AppLoggingTest, AFifoAtTheLogFileOrADatedCopyIsNeverWaitedFor) {
  fs::create_directories(logs_);
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  try {
    configure_app_logging(config::LogConfig{}, logs_);
    ADD_FAILURE() << "set-up used the FIFO";
  } catch (const exceptions::LoggerException& error) {
    EXPECT_EQ(error.what(), "Cannot create application log file in directory: " + logs_.string());
    try {
      std::rethrow_exception(error.cause());
    } catch (const std::system_error& cause) {
      EXPECT_THAT(cause.what(),
                  HasSubstr(log_file().string() + ": it is a FIFO, not a regular file"));
    }
  }
  // Has to go first, since opening a FIFO for writing blocks until someone reads from it.
  fs::remove(log_file());

  std::ofstream(log_file()) << "from yesterday\n";
  const auto yesterday = std::chrono::system_clock::now() - std::chrono::hours(24);
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(yesterday), 0},
                             {std::chrono::system_clock::to_time_t(yesterday), 0}};
  // Sets the access and modification times to yesterday, so that the next record finds the file
  // due for rotation.
  ASSERT_EQ(::utimensat(AT_FDCWD, log_file().c_str(), times, 0), 0);
  const fs::path dated = logs_ / (std::string(LOG_FILE_NAME) + "." + utc_date(yesterday));
  ASSERT_EQ(::mkfifo(dated.c_str(), 0600), 0);
  configure_app_logging(config::LogConfig{}, logs_);
  get_logger().info("today");
  // The rotation could not use the FIFO, so the old line stays at the very start of the log file
  // and the new record follows it. No record is lost.
  EXPECT_EQ(read_file(log_file()).find("from yesterday\n"), 0u);
  EXPECT_THAT(read_file(log_file()), HasSubstr("quvelalogsync today\n"));
  EXPECT_TRUE(fs::is_fifo(dated));
}

TEST_F(AppLoggingTest, ALogsFolderThatAnotherUserControlsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directories(logs_);
  // The mode set next is strict enough, which leaves the owner as the only ground for refusal.
  ASSERT_EQ(::chown(logs_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(logs_.c_str(), 0700), 0);
  const std::string message = "Logs directory is not safe to use: path=" + logs_.string() +
                              " unsafe_path=" + logs_.string() +
                              " owner=65534(nobody) mode=0700: it belongs to neither root nor the "
                              "program's user (uid 0).";
  // Both entry points must refuse with the same message.
  for (const bool bootstrap : {true, false}) {
    try {
      if (bootstrap)
        configure_bootstrap_logging(logs_);
      else
        configure_app_logging(config::LogConfig{}, logs_);
      ADD_FAILURE() << "set-up used the folder";
    } catch (const exceptions::LoggerException& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // The folder is refused before the log file is created in it.
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(AppLoggingTest, FileLastWrittenYesterdayIsRotatedOnTheFirstRecord) {
  fs::create_directories(logs_);
  std::ofstream(log_file()) << "from yesterday\n";
  // A full 24 hours back is the previous UTC day at any hour, so the date in the expected name is
  // yesterday's.
  auto yesterday = std::chrono::system_clock::now() - std::chrono::hours(24);
  timespec times[2] = {{std::chrono::system_clock::to_time_t(yesterday), 0},
                       {std::chrono::system_clock::to_time_t(yesterday), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log_file().c_str(), times, 0), 0);

  // A count of 7 leaves room for the one dated copy, so pruning cannot remove what the test looks
  // for.
  configure_app_logging(config::LogConfig{.log_files_count = 7}, logs_);
  get_logger().info("today");

  fs::path dated = logs_ / (std::string(LOG_FILE_NAME) + "." + utc_date(yesterday));
  EXPECT_EQ(read_file(dated), "from yesterday\n");
  EXPECT_THAT(lines_of(read_file(log_file())), ElementsAre(HasSubstr("quvelalogsync today")));
  // Exactly two files: rotation leaves no temporary or extra copy behind.
  EXPECT_THAT(file_names(), UnorderedElementsAre(std::string(LOG_FILE_NAME), dated.filename()));
}

TEST_F(AppLoggingTest, RotationOntoAnExistingDatedNameKeepsBothContents) {
  fs::create_directories(logs_);
  auto two_days_ago = std::chrono::system_clock::now() - std::chrono::hours(48);
  fs::path dated = logs_ / (std::string(LOG_FILE_NAME) + "." + utc_date(two_days_ago));
  std::ofstream(dated) << "first part\n";
  std::ofstream(log_file()) << "second part\n";
  timespec times[2] = {{std::chrono::system_clock::to_time_t(two_days_ago), 0},
                       {std::chrono::system_clock::to_time_t(two_days_ago), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log_file().c_str(), times, 0), 0);

  configure_bootstrap_logging(logs_);
  get_logger().info("now");

  // The existing copy keeps its place and the rotated content is added after it. A plain rename
  // would have lost the first part.
  EXPECT_EQ(read_file(dated), "first part\nsecond part\n");
  EXPECT_THAT(read_file(log_file()), HasSubstr("quvelalogsync now\n"));
}

TEST_F(AppLoggingTest, AppSetUpPrunesAllButTheNewestDatedCopies) {
  fs::create_directories(logs_);
  const std::string base(LOG_FILE_NAME);
  // Five well-formed dates and three names that only resemble them: no date, a further ending, and
  // a month of one digit.
  for (const char* suffix : {".2025-03-01", ".2025-03-02", ".2025-03-03", ".2025-03-04",
                             ".2025-03-05", ".old", ".2025-02-28.gz", ".2025-3-01"})
    touch(logs_ / (base + suffix));
  auto all = file_names();

  configure_bootstrap_logging(logs_);
  // The one additional name is the new log file, so all eight prepared files are still there.
  EXPECT_EQ(file_names().size(), all.size() + 1) << "bootstrap deletes nothing";

  configure_app_logging(config::LogConfig{.log_files_count = 3}, logs_);
  // Of the five dated copies the newest three stay, so 03-01 and 03-02 go. The three lookalikes
  // are neither removed nor counted towards the limit.
  EXPECT_THAT(file_names(), UnorderedElementsAre(base, base + ".2025-03-03", base + ".2025-03-04",
                                                 base + ".2025-03-05", base + ".old",
                                                 base + ".2025-02-28.gz", base + ".2025-3-01"));
}

TEST_F(AppLoggingTest, PruningFailureIsAWarningAndPruningGoesOn) {
  const std::string base(LOG_FILE_NAME);
  // A folder with content bears the oldest dated name, so removing it as a file fails with error
  // 21 (EISDIR).
  fs::create_directories(logs_ / (base + ".2025-03-01") / "x");  // cannot be unlinked
  touch(logs_ / (base + ".2025-03-02"));
  touch(logs_ / (base + ".2025-03-03"));

  ::testing::internal::CaptureStderr();
  configure_app_logging(config::LogConfig{.log_files_count = 1}, logs_);
  std::string err = ::testing::internal::GetCapturedStderr();

  // Ends after the error number, because the system's own wording follows.
  std::string expected =
      "WARNING  quvelalogsync Cannot remove expired application log file: [Errno 21] ";
  EXPECT_THAT(err, HasSubstr(expected));
  EXPECT_THAT(err, HasSubstr((logs_ / (base + ".2025-03-01")).string()));
  // The warning is in the file as well as on standard error, so the new handlers were already in
  // place when pruning ran.
  EXPECT_THAT(read_file(log_file()), HasSubstr(expected));
  // The failure on 03-01 did not end the pruning: 03-02 was removed, and 03-03 is the one copy
  // that the limit keeps.
  EXPECT_FALSE(fs::exists(logs_ / (base + ".2025-03-02")));
  EXPECT_TRUE(fs::exists(logs_ / (base + ".2025-03-03")));
}

TEST_F(AppLoggingTest, SyslogRecordsReachARealDatagramSocket) {
  fs::path socket_path = dir_ / "log.sock";
  DatagramReceiver receiver(socket_path);
  configure_logging(LoggingSetup{.syslog_enabled = true, .syslog_socket_path = socket_path}, logs_);
  get_logger("sync.job_runner").info("Sync job cycle started: job_id={}", "nightly");
  ::testing::internal::CaptureStderr();
  get_logger().error("Bad: x=1");
  ::testing::internal::GetCapturedStderr();
  // Logged between the error and the warning on purpose: had it been sent, the third receive()
  // would return it instead of the warning.
  get_logger().debug("not sent");
  ::testing::internal::CaptureStderr();
  get_logger().warning("Odd: y=2");
  ::testing::internal::GetCapturedStderr();

  // The number in brackets is facility times 8 plus severity, with facility 1 for user programs: 8
  // + 6 = 14 for INFO, 8 + 3 = 11 for ERROR and 8 + 4 = 12 for WARNING.
  EXPECT_EQ(receiver.receive(),
            "<14>quvelalogsync: INFO     quvelalogsync.sync.job_runner Sync job cycle started: "
            "job_id=nightly");
  EXPECT_EQ(receiver.receive(), "<11>quvelalogsync: ERROR    quvelalogsync Bad: x=1");
  EXPECT_EQ(receiver.receive(), "<12>quvelalogsync: WARNING  quvelalogsync Odd: y=2");
}

TEST_F(AppLoggingTest, SyslogSocketAbsentAtSetUpIsReachedOnALaterRecord) {
  fs::path socket_path = dir_ / "late.sock";
  configure_logging(LoggingSetup{.syslog_enabled = true, .syslog_socket_path = socket_path}, logs_);

  ::testing::internal::CaptureStderr();
  // Nothing is bound at the path yet, so the send fails; the failure is reported on standard error
  // and does not reach the caller.
  get_logger().info("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Logging error (syslog)"));
  EXPECT_THAT(read_file(log_file()), HasSubstr("quvelalogsync lost\n")) << "other handlers go on";

  DatagramReceiver receiver(socket_path);
  get_logger().info("found");
  // The first message to arrive is the new one: the handler connected without a new set-up, and
  // the lost record is not sent again.
  EXPECT_EQ(receiver.receive(), "<14>quvelalogsync: INFO     quvelalogsync found");
}

TEST_F(AppLoggingTest, SyslogHandlerThatCannotBeMadeIsAWarning) {
  ::testing::internal::CaptureStderr();
  // A path of 200 characters does not fit the 108 bytes of a Linux socket address. Unlike a log
  // file that cannot be opened, this does not make the set-up throw.
  configure_logging(
      LoggingSetup{.syslog_enabled = true, .syslog_socket_path = std::string(200, 's')}, logs_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("WARNING  quvelalogsync Cannot configure syslog app logging: "));
}

TEST_F(AppLoggingTest, ShutdownDetachesEverythingAndMayRepeat) {
  configure_bootstrap_logging(logs_);
  shutdown_app_logging();
  // The second call finds nothing to detach and must do no harm; TearDown then makes a third.
  shutdown_app_logging();
  get_logger().warning("nowhere");
  // The bootstrap set-up created the file, and it stays empty because the warning came after the
  // handlers were gone.
  EXPECT_EQ(read_file(log_file()), "");
}

}  // namespace
}  // namespace qls::logging
