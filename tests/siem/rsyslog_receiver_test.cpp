// A real syslog receiver: rsyslogd with imtcp on a loopback port parses the
// RFC 5424 lines and writes the fields it understood to a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "siem/tcp_log_sender.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using config::QuvelaEndpointTypeConfig;
using T = QuvelaEndpointTypeConfig;

constexpr const char* RSYSLOGD = "/usr/sbin/rsyslogd";

// A file that doesn't exist yet reads as an empty string, so callers can poll for the output
// before rsyslogd has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Owns a child process and a temporary directory. The constructor starts rsyslogd but doesn't wait
// for it, so call wait_listening() before sending; the destructor ends the process and deletes the
// directory.
class RsyslogReceiver {
 public:
  RsyslogReceiver() {
    // The process id keeps test processes that run at the same time apart. Within one process the
    // name is the same each time, so only one receiver may exist at once.
    dir_ = fs::temp_directory_path() / ("qls-rsyslog-" + std::to_string(::getpid()));
    // Output left by an earlier process with the same id would be counted by wait_lines().
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    {
      asio::io_context io;
      // Port 0 lets the kernel choose a free port. The acceptor must be closed at the end of this
      // block, or rsyslogd couldn't bind the port.
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = probe.local_endpoint().port();
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child reads it. In the template %msg% comes last because CEF text contains pipes
    // itself, which would blur the fields after it.
    std::ofstream(dir_ / "rsyslog.conf")
        << "global(workDirectory=\"" << (dir_ / "work").string() << "\")\n"
        << "module(load=\"imtcp\")\n"
        << "template(name=\"fields\" type=\"string\" string=\"%pri%|%syslogseverity%|"
           "%syslogfacility%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|"
           "%msgid%|%structured-data%|%msg%\\n\")\n"
        << "ruleset(name=\"siem\") { action(type=\"omfile\" file=\"" << out_path().string()
        << "\" template=\"fields\") }\n"
        << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port_
        << "\" ruleset=\"siem\")\n";
    pid_ = ::fork();
    // In the child, `-n` keeps rsyslogd in the foreground, so pid_ remains the process to signal
    // and wait for. If execl fails, _exit leaves without running the parent's exit handlers or
    // destructors in the copy.
    if (pid_ == 0) {
      const std::string conf = (dir_ / "rsyslog.conf").string();
      const std::string pidfile = (dir_ / "rsyslogd.pid").string();
      ::execl(RSYSLOGD, RSYSLOGD, "-n", "-i", pidfile.c_str(), "-f", conf.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~RsyslogReceiver() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    // Waiting for the child makes sure that it no longer writes when the directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::int64_t port() const { return port_; }
  fs::path out_path() const { return dir_ / "out.log"; }

  // Waits (bounded) until rsyslogd accepts connections.
  bool wait_listening() {
    // 200 attempts 25 ms apart make about five seconds. A successful connection closes without
    // sending a byte, so it adds no line to the output.
    for (int attempt = 0; attempt < 200; ++attempt) {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Waits (bounded) until the output file holds `count` lines.
  std::vector<std::string> wait_lines(std::size_t count) {
    std::vector<std::string> lines;
    // 400 rounds of 25 ms make about ten seconds. On time-out the lines found so far are returned,
    // so the caller has to check the number; the whole file is read again each round.
    for (int attempt = 0; attempt < 400 && lines.size() < count; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      lines = lines_of(read_file(out_path()));
    }
    return lines;
  }

 private:
  fs::path dir_;
  std::int64_t port_ = 0;
  pid_t pid_ = -1;
};

using Send = std::tuple<TcpLogSender*, T, const char*>;

// The sends run one after the other, and the first exception skips the rest. `sends` is held by
// reference, so it must outlive the coroutine.
asio::awaitable<void> send_all(const std::vector<Send>& sends) {
  for (const auto& send : sends) {
    // The type belongs to the batch, not to the record, so records of different types need a batch
    // each.
    const auto batch = LogBatch::from_records(
        std::string("job-1"), std::get<1>(send),
        std::vector<utils::json::Value>{utils::json::parse(std::get<2>(send))});
    co_await std::get<0>(send)->send_log_batch(batch);
  }
}

TEST(RsyslogReceiverTest, ParsesEveryFieldOfRfc5424Lines) {
  if (::getuid() != 0 || !fs::exists(RSYSLOGD)) GTEST_SKIP() << "needs root and rsyslogd";
  RsyslogReceiver receiver;
  ASSERT_TRUE(receiver.wait_listening());

  // The fixed host name makes the expected header independent of the machine.
  const auto json_sender =
      create_log_sender({"127.0.0.1", receiver.port(), config::ServerProtocol::TCP,
                         config::TargetFormat::JSON, config::TargetEnvelope::RFC5424},
                        {}, DEFAULT_CONNECTION_TIMEOUT_SECONDS, [] { return "collector01"; });
  const auto cef_sender =
      create_log_sender({"127.0.0.1", receiver.port(), config::ServerProtocol::TCP,
                         config::TargetFormat::CEF, config::TargetEnvelope::RFC5424},
                        {}, DEFAULT_CONNECTION_TIMEOUT_SECONDS, [] { return "collector01"; });
  // The timestamps cover no zone, a UTC fraction and an offset. Without a zone the time is taken
  // as UTC; 14:30:45.5+02:00 becomes 12:30:45.500Z.
  const std::vector<Send> sends = {
      {json_sender.get(), T::ACTIVITY,
       R"({"id":"1","createdAt":"2024-05-01 12:30:45","event":"User.Update"})"},
      {json_sender.get(), T::AUDIT,
       R"({"id":"2","createdAt":"2024-05-01T12:30:45.250Z","event":"User.Delete"})"},
      {cef_sender.get(), T::AUTHENTICATION,
       R"({"id":"3","createdAt":"2024-05-01T14:30:45.5+02:00","status":"DENIED"})"},
      {cef_sender.get(), T::PHONE,
       R"({"id":"4","createdAt":"2024-05-01 08:00:00","status":"delivered"})"},
  };
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, send_all(sends), [&](std::exception_ptr e) { failure = e; });
  io.run();
  ASSERT_FALSE(failure);

  const auto lines = receiver.wait_lines(sends.size());
  ASSERT_EQ(lines.size(), sends.size()) << read_file(receiver.out_path());
  // Arrival order across connections is not guaranteed: compare as a set.
  std::vector<std::string> sorted = lines;
  // Lines begin with the PRI value, so 132 sorts before 133 and 134, and the two 132 lines are
  // ordered by their times, .250 before .500.
  std::sort(sorted.begin(), sorted.end());
  // PRI is facility times 8 plus severity: 16 * 8 + 4 = 132. The CEF `rt` field is the same
  // instant as the header's time in milliseconds since 1970, and phone fields absent from the
  // record appear as "unknown".
  const std::vector<std::string> expected = {
      R"(132|4|16|2024-05-01T12:30:45.250Z|collector01|quvela-log-sync|-|audit|-|{"id":"2","createdAt":"2024-05-01T12:30:45.250Z","event":"User.Delete"})",
      R"(132|4|16|2024-05-01T12:30:45.500Z|collector01|quvela-log-sync|-|authentication|-|CEF:1|Quvela|Quvela Admin API|-|authentication.DENIED|Quvela authentication DENIED|6|externalId=3 rt=1714566645500 cat=quvela.authentication act=DENIED)",
      R"(133|5|16|2024-05-01T12:30:45.000Z|collector01|quvela-log-sync|-|activity|-|{"id":"1","createdAt":"2024-05-01 12:30:45","event":"User.Update"})",
      R"(134|6|16|2024-05-01T08:00:00.000Z|collector01|quvela-log-sync|-|phone|-|CEF:1|Quvela|Quvela Admin API|-|phone.unknown.unknown.delivered|Quvela phone unknown unknown delivered|3|externalId=4 rt=1714550400000 cat=quvela.phone act=delivered)",
  };
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace qls::siem
