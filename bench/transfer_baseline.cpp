// The transfer-only floor for the end-to-end benchmark: the same signed page
// requests the program makes (same headers and bodies, one keep-alive TLS
// connection, following the cursors), with each response body written as it
// is to one TCP connection to the receiver. No parsing beyond finding the
// cursor, no formatting, no checkpoints.
//
//   transfer_baseline --api-server URL --receiver-port N --per-page N TYPE...
//
// Credentials come from QUVELA_SYSTEM_TOKEN and QUVELA_SECRET_KEY.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "api_client/log_query.hpp"
#include "api_client/quvela_admin_api_request_builder.hpp"
#include "config/model/enums.hpp"

namespace {

using namespace qls;

// The write callback: user is the string set as CURLOPT_WRITEDATA. It must return the full byte
// count, as libcurl treats any other number as a failed write and ends the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// send may accept only part of the data, so the loop goes on from the first unsent byte: if 60,000
// of 100,000 bytes are taken, the next call offers the remaining 40,000.
void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL turns a connection closed by the receiver into an error return; otherwise
    // SIGPIPE would end the process before the message is printed.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      std::cerr << "receiver connection failed\n";
      std::exit(1);
    }
    sent += static_cast<std::size_t>(n);
  }
}

// The cursor of a page: the text of "next_cursor", absent when null or missing.
std::optional<std::string> next_cursor(const std::string& body) {
  // The key includes the opening quote of the value, so a null cursor does not match. It also
  // expects no space after the colon.
  const std::string key = "\"next_cursor\":\"";
  // Searching from the end picks the last occurrence, so the same text inside an earlier record is
  // passed over.
  const auto at = body.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = body.find('"', start);
  // An empty cursor counts as none, which ends the paging.
  if (end == std::string::npos || end == start) return std::nullopt;
  return body.substr(start, end - start);
}

}  // namespace

// Exits with 2 for bad arguments or absent credentials, and with 1 when a connection or request
// fails.
int main(int argc, char** argv) {
  std::string api_server;
  int receiver_port = 0;
  int per_page = 1000;
  std::vector<config::QuvelaEndpointTypeConfig> types;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option without a following value fails this test and falls through to the later branches,
    // so argv is not read past its end.
    if (arg == "--api-server" && i + 1 < argc)
      api_server = argv[++i];
    else if (arg == "--receiver-port" && i + 1 < argc)
      receiver_port = std::atoi(argv[++i]);
    else if (arg == "--per-page" && i + 1 < argc)
      per_page = std::atoi(argv[++i]);
    else if (auto t = config::from_text<config::QuvelaEndpointTypeConfig>(arg))
      types.push_back(*t);
    else {
      std::cerr
          << "usage: transfer_baseline --api-server URL --receiver-port N --per-page N TYPE...\n";
      return 2;
    }
  }
  const char* token = std::getenv("QUVELA_SYSTEM_TOKEN");
  const char* key = std::getenv("QUVELA_SECRET_KEY");
  if (!token || !key) {
    std::cerr << "QUVELA_SYSTEM_TOKEN and QUVELA_SECRET_KEY must be set\n";
    return 2;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(receiver_port));
  // The receiver is reached on the loopback address only, so it has to run on this machine.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "cannot connect to the receiver\n";
    return 1;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One handle serves all requests, which lets libcurl reuse its connection between pages.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // An empty proxy keeps libcurl from using the proxy variables of the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // CURLOPT_POSTFIELDS would otherwise make the request a POST; this keeps the verb GET while
  // still sending a body.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  std::string body;
  // libcurl keeps this address, so the same string is cleared and refilled for each page.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  std::uint64_t pages = 0;
  for (const auto type : types) {
    api_client::LogQuery query(type, {}, per_page);
    for (;;) {
      // Body and signature are made anew for each page, because the cursor changes the query.
      const std::string request_body = query.to_json();
      const auto signed_request = api_client::prepare_signed_request(
          api_server, token, key, "GET", query.endpoint_path(), request_body);
      curl_slist* headers = nullptr;
      for (const auto& [name, value] : signed_request.headers())
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
      // A name without a value removes the header, so libcurl does not pause for a 100 Continue
      // answer before sending a body.
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(curl, CURLOPT_URL, signed_request.url().c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // libcurl does not copy this buffer; signed_request has to stay alive until
      // curl_easy_perform returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, signed_request.body().c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(signed_request.body().size()));
      body.clear();
      const CURLcode rc = curl_easy_perform(curl);
      // The list is read during the transfer, so it can be freed only now.
      curl_slist_free_all(headers);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) {
        std::cerr << "request failed: curl " << rc << " status " << status << "\n";
        return 1;
      }
      ++pages;
      // Ends the page with a line feed on the receiver's stream; the searches below are not
      // affected by it.
      body += '\n';
      send_all(fd, body);
      const auto cursor = next_cursor(body);
      // A short page ends the endpoint, as it does for the program.
      const std::string count_key = "\"count\":";
      const auto count_at = body.rfind(count_key);
      // atol stops at the first character that is not a digit, so "count":1000, gives 1000. With
      // per_page at 1000, a count of 1000 goes on to the next page and 999 stops.
      const long count =
          count_at == std::string::npos ? 0 : std::atol(body.c_str() + count_at + count_key.size());
      if (!cursor || count < per_page) break;
      query = query.with_cursor(cursor);
    }
  }
  curl_easy_cleanup(curl);
  ::close(fd);
  std::cout << "pages=" << pages << "\n";
  return 0;
}
