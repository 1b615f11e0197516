/*
 * Runs a private clickhouse-server for a test and talks to it over plain HTTP. The constructor
 * picks ports, writes both configuration files into its own temporary directory, forks the server
 * and polls it with a small query, so a finished object has a server that has already answered.
 * Queries and inserts share one exchange that opens a new connection per request and reports a
 * failed one as status 0, which must() turns into an exception. The process id ties the lifetime
 * together: above zero, it names a child still to be killed and reaped.
 */
#include "support/clickhouse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"
#include "support/loopback.hpp"

namespace qls::test_support {

namespace fs = std::filesystem;

namespace {

// Three distinct free ports.
std::array<int, 3> free_ports() {
  std::array<int, 3> ports{};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // A repeated number is drawn again, because the server's three listeners need different ports.
    // While i is 1, ports[1] is still 0 and so matches no real port.
    int p = free_loopback_port();
    while (i > 0 && (p == ports[0] || p == ports[1])) p = free_loopback_port();
    ports[i] = p;
  }
  return ports;
}

// One HTTP/1.0 exchange (ClickHouse then answers without chunks and closes).
ClickHouseServer::Answer exchange(int port, std::string_view target, std::string_view body) {
  const utils::Fd fd = connect_loopback(port);
  if (!fd.is_open()) return {};
  std::string request = "POST " + std::string(target) +
                        " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  send_all(fd.get(), request);
  const std::string raw = receive_all(fd.get());
  const auto split = raw.find("\r\n\r\n");
  // In "HTTP/1.0 200 OK" the version and the space take 9 characters, so the code sits at 9 to 11
  // and 12 characters are the least that can hold it. An answer without the blank line counts as
  // no answer.
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || split == std::string::npos) return {};
  return {std::stoi(raw.substr(9, 3)), raw.substr(split + 4)};
}

}  // namespace

bool clickhouse_available() { return fs::exists(CLICKHOUSE_SERVER); }

ClickHouseServer::ClickHouseServer() {
  const auto [http, tcp, interserver] = free_ports();
  http_port_ = http;
  const std::string data = (dir_ / "data").string() + "/";
  fs::create_directories(dir_ / "data");
  write_file(dir_ / "users.xml", R"(<?xml version="1.0"?>
<yandex>
  <profiles><default></default></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>
    <profile>default</profile><quota>default</quota></default></users>
  <quotas><default></default></quotas>
</yandex>
)");
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n<yandex>\n"
      << "  <logger><level>warning</level><console>1</console></logger>\n"
      << "  <listen_host>127.0.0.1</listen_host>\n"
      << "  <http_port>" << http << "</http_port>\n"
      << "  <tcp_port>" << tcp << "</tcp_port>\n"
      << "  <interserver_http_port>" << interserver << "</interserver_http_port>\n"
      << "  <path>" << data << "</path>\n"
      << "  <tmp_path>" << data << "tmp/</tmp_path>\n"
      << "  <user_files_path>" << data << "user_files/</user_files_path>\n"
      << "  <format_schema_path>" << data << "format_schemas/</format_schema_path>\n"
      << "  <users_config>" << (dir_ / "users.xml").string() << "</users_config>\n"
      << "  <default_profile>default</default_profile>\n"
      << "  <default_database>default</default_database>\n"
      << "  <mark_cache_size>67108864</mark_cache_size>\n"
      << "</yandex>\n";
  write_file(dir_ / "config.xml", xml.str());
  const std::string config = "--config-file=" + (dir_ / "config.xml").string();
  // Both strings are built before the fork, so the child has only to hand ready pointers to system
  // calls.
  const std::string log = (dir_ / "clickhouse.log").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork clickhouse-server");
  if (pid_ == 0) {
    // The flag closes this descriptor at exec; the copies that dup2 makes on 1 and 2 do not
    // inherit it and stay open for the server.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // A test that dies (a crash, a sanitizer's abort) takes the server along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::chdir(dir_.c_str());
    ::execl(CLICKHOUSE_SERVER, CLICKHOUSE_SERVER, config.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (query("SELECT 1").status == 200) return;
    // An early exit, such as the child's 127 when exec fails, ends the wait at once. This call has
    // reaped the child, so its id is cleared and cannot be signalled later.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string why = diagnostics();
  // The destructor does not run when a constructor throws, so the child has to be killed and
  // reaped here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  throw std::runtime_error("clickhouse-server did not start: " + why);
}

ClickHouseServer::~ClickHouseServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

ClickHouseServer::Answer ClickHouseServer::query(std::string_view sql) const {
  return exchange(http_port_, "/", sql);
}

ClickHouseServer::Answer ClickHouseServer::insert(std::string_view sql, std::string_view data,
                                                  std::string_view settings) const {
  // Encoding keeps an & or = inside the SQL from ending the parameter. The settings are appended
  // as they are, so the caller must encode their values.
  std::string target = "/?query=" + percent_encode(sql);
  if (!settings.empty()) target += "&" + std::string(settings);
  return exchange(http_port_, target, data);
}

std::string ClickHouseServer::must(std::string_view sql) const {
  const Answer answer = query(sql);
  if (answer.status != 200)
    throw std::runtime_error("ClickHouse refused " + std::string(sql) + ": " +
                             std::to_string(answer.status) + " " + answer.body);
  return answer.body;
}

std::string ClickHouseServer::diagnostics() const { return read_file(dir_ / "clickhouse.log"); }

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, which would make the table index negative too. The byte 0xC3
    // gives 12 and 3, hence "%C3".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

}  // namespace qls::test_support
