// A real tinyproxy with Basic authorisation on a free local port, allowing
// CONNECT to one target port; stopped with the object.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace qls::test_support {

class TinyproxyFixture {
 public:
  TinyproxyFixture(int connect_port, const std::string& user, const std::string& password)
      : port_(free_loopback_port()) {
    // tinyproxy started as root drops to nobody, which must write here.
    ::chmod(dir_.path().c_str(), 0777);
    const auto conf = dir_.path() / "tinyproxy.conf";
    write_file(conf, "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                         "BasicAuth " +
                         user + " " + password + "\nConnectPort " + std::to_string(connect_port) +
                         "\nLogLevel Info\nMaxClients 20\n"
                         "LogFile \"" +
                         (dir_.path() / "tinyproxy.log").string() + "\"\nPidFile \"" +
                         (dir_.path() / "tinyproxy.pid").string() + "\"\n");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()},
        (dir_.path() / "stdout.log").string());
    process_->wait_for_port(port_);
  }

  int port() const { return port_; }
  // The proxy's own log, for checks on what it saw.
  std::string log() const { return read_file(dir_.path() / "tinyproxy.log"); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qls::test_support
