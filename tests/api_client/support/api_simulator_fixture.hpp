// The Admin API simulator (tools/quvela_api_simulator) run as a child
// process over real TLS, with its plain-HTTP control interface for faults,
// records and statistics.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "net/support/test_certs.hpp"
#include "support/child_process.hpp"
#include "utils/json_value.hpp"

namespace qls::test_support {

// The fixture does not hand these two values to the child process, so changing them here does not
// tell the simulator about new ones.
inline constexpr const char* SIMULATOR_SYSTEM_TOKEN = "test-system-token";
inline constexpr const char* SIMULATOR_SECRET_KEY = "test-secret-key";

// Owns one simulator process with two ports, one for the API over TLS and one for control over
// plain HTTP. The constructor returns after waiting for both, so a test can send API and control
// requests straight away.
class ApiSimulator {
 public:
  // `extra_args` such as {"--records-audit", "40"}.
  explicit ApiSimulator(const ServerCertificate& certificate,
                        std::vector<std::string> extra_args = {})
      : port_(free_loopback_port()), control_port_(free_loopback_port()) {
    std::vector<std::string> argv = {std::string(QLS_BINARY_DIR) + "/tools/quvela_api_simulator",
                                     "--cert",
                                     certificate.cert_file,
                                     "--key",
                                     certificate.key_file,
                                     "--port",
                                     std::to_string(port_),
                                     "--control-port",
                                     std::to_string(control_port_)};
    // Checked before the launch so that a target that was not built is reported by name, not as a
    // process that fails to start.
    if (!std::filesystem::exists(argv[0])) {
      throw std::runtime_error(argv[0] +
                               " is missing: build the quvela_api_simulator target first");
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<ChildProcess>(argv, (dir_.path() / "simulator.log").string());
    process_->wait_for_port(port_);
    process_->wait_for_port(control_port_);
  }

  int port() const { return port_; }
  // The address is an IP, so a client that verifies the host needs a certificate that covers
  // 127.0.0.1.
  std::string api_server() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Sends one control request and returns the parsed answer; throws unless
  // the simulator answered with 2xx.
  utils::json::Value control(const std::string& method, const std::string& path,
                             const std::string& body = "") const {
    CURL* easy = curl_easy_init();
    std::string answer;
    const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty string turns proxies off, even one set through environment variables, so the
    // loopback request goes directly to the simulator.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Replaces just the method word; a POST without a body, as reset() sends, carries no data.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      // libcurl keeps the pointer without copying the data; body outlives the transfer, so this is
      // enough.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs because it converts nothing by itself. Returning fewer bytes than
    // were received would abort the transfer.
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    // Must be read before the cleanup frees the handle. If no response arrived, status stays 0 and
    // fails the range check below.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK || status < 200 || status > 299) {
      throw std::runtime_error("control request " + path + " failed: " + answer);
    }
    return utils::json::parse(answer);
  }

  void reset() const { control("POST", "/__control/reset"); }
  void fault(const std::string& type, const std::string& json) const {
    control("POST", "/__control/faults/" + type, json);
  }
  // Asks the simulator anew on each call, so compare two results to measure what happened in
  // between.
  utils::json::Value stats() const { return control("GET", "/__control/stats"); }
  // Authenticated requests that reached a log endpoint of `type`.
  long requests(const std::string& type) const {
    // The value returned by stats() lives until the end of this full expression, so the pointers
    // from find() must not be kept beyond it.
    return std::stol(stats().find("requests")->find(type)->integer_text());
  }
  long tls_connections() const {
    return std::stol(stats().find("tls_connections")->integer_text());
  }

 private:
  // Members are destroyed in reverse order, so process_ goes before the directory that holds its
  // log; keep dir_ declared first.
  TempDir dir_;
  int port_;
  int control_port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qls::test_support
