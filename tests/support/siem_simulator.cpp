/*
 * Runs the http_siem_simulator program as a child process and talks to it over HTTP. The
 * constructor forks, then polls the temporary directory until the child has written its port, and
 * throws with the child's own output if that does not happen in time. After that, control() sends
 * requests to the control port and parses the JSON answers, and stat() picks one integer out of
 * the statistics. The destructor ends the child with SIGTERM and waits for it.
 */
#include "support/siem_simulator.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"

namespace qls::test_support {

namespace fs = std::filesystem;

namespace {

// execv() makes no PATH search, so the program is named by its path under the build's binary
// directory.
const std::string TOOL = std::string(QLS_BINARY_DIR) + "/tools/http_siem_simulator";

}  // namespace

SiemSimulator::SiemSimulator(std::string_view kind, std::vector<std::string> extra) {
  const fs::path dir = temp_.path();
  std::vector<std::string> argv = {TOOL,
                                   "--kind",
                                   std::string(kind),
                                   "--port-file",
                                   (dir / "port").string(),
                                   "--control-port",
                                   "0",
                                   "--control-port-file",
                                   (dir / "control-port").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // These pointers refer to the strings in argv, which must not change from here until the exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string log = (dir / "stderr").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork http_siem_simulator");
  if (pid_ == 0) {
    // Standard output and standard error share one log, which diagnostics() reads back.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // A test that dies (a crash, a sanitizer's abort) takes the server along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string port = read_file(dir / "port");
    // The newline shows that the number is complete: without this test a half-written "80" of
    // "8080" would pass for the port.
    if (!port.empty() && port.back() == '\n') {
      port_ = std::stoi(port);
      control_port_ = std::stoi(read_file(dir / "control-port"));
      return;
    }
    // Notices a child that has already ended, so a failed start is reported at once and not after
    // ten seconds. That call also reaps it, and pid_ = -1 keeps the code below from signalling an
    // id that may be in use again.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read now because the temporary directory is a member and goes when the constructor throws. The
  // destructor will not run either, so a child that is still alive has to be killed and reaped
  // here.
  const std::string why = diagnostics();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  throw std::runtime_error("http_siem_simulator did not start: " + why);
}

SiemSimulator::~SiemSimulator() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

utils::json::Value SiemSimulator::control(std::string_view method, std::string_view path,
                                          std::string_view body) const {
  // An exchange that got no answer has status 0 and so ends in the exception too.
  const HttpAnswer answer = http_request(control_port_, method, path, body);
  if (answer.status != 200)
    throw std::runtime_error("control request " + std::string(path) + " answered " +
                             std::to_string(answer.status) + ": " + answer.body);
  return utils::json::parse(answer.body);
}

std::int64_t SiemSimulator::stat(std::string_view name) const {
  const utils::json::Value s = stats();
  const utils::json::Value* v = s.find(name);
  // A missing name and a value that is not an integer give the same error.
  if (!v || !v->as_int64()) throw std::runtime_error("no such statistic: " + std::string(name));
  return *v->as_int64();
}

std::string SiemSimulator::diagnostics() const { return read_file(temp_.path() / "stderr"); }

HttpAnswer http_request(int port, std::string_view method, std::string_view target,
                        std::string_view body, std::vector<std::string> headers) {
  // http_exchange() reads to the end of the stream, so the server is asked to close the connection
  // after its answer. Content-Length counts bytes and is sent for an empty body too, as 0.
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  // Each entry is a whole "Name: value" line without its line end, which is added here.
  for (const std::string& h : headers) request += h + "\r\n";
  request += "\r\n";
  request += body;
  return http_exchange(port, request);
}

}  // namespace qls::test_support
