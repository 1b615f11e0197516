// A real ClickHouse server for tests: its own config.xml and users.xml, data
// directory and loopback ports (HTTP, native and interserver), started and
// stopped by its own process id; the machine's service is never touched.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace qls::test_support {

inline constexpr const char* CLICKHOUSE_SERVER = "/usr/sbin/clickhouse-server";

// True when clickhouse-server is installed here.
bool clickhouse_available();

class ClickHouseServer {
 public:
  // Starts the server (as the current user, user "default" without a password
  // from 127.0.0.1) and waits until it answers /ping; throws
  // std::runtime_error, with its diagnostics, when it does not within 30 s.
  ClickHouseServer();
  // Kills it (SIGKILL: its data is thrown away with its directory) and reaps it.
  ~ClickHouseServer();
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  int http_port() const noexcept { return http_port_; }
  pid_t pid() const noexcept { return pid_; }

  // One query over HTTP: `sql` as the body; or, for insert, as the `query`
  // parameter with `data` as the body and `settings` ("name=value&...")
  // added to the URL's query.
  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
  };
  Answer query(std::string_view sql) const;
  Answer insert(std::string_view sql, std::string_view data, std::string_view settings = {}) const;
  // Runs `sql` and throws std::runtime_error unless it answers 200; returns
  // the body.
  std::string must(std::string_view sql) const;
  // Its own log (standard output and error), for failure messages.
  std::string diagnostics() const;

 private:
  TempDir temp_{"qls-clickhouse"};
  const std::filesystem::path dir_ = temp_.path();
  int http_port_ = 0;
  pid_t pid_ = -1;
};

// `text` with every byte outside A-Z a-z 0-9 - _ . ~ percent-encoded, for a
// URL's query.
std::string percent_encode(std::string_view text);

}  // namespace qls::test_support
