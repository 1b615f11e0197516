// One HTTP exchange as the Admin API client sees it: the request it sends and
// the complete response it gets back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qls::net::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Per-phase time-out: limits connecting (proxy and TLS included), each wait
// for data, each write and the wait for a pooled connection separately.
// Absent means no limit.
using HttpTimeout = std::optional<std::chrono::milliseconds>;

struct HttpRequest {
  std::string method;  // upper case, e.g. "GET"
  std::string url;     // absolute http(s) URL
  HeaderList headers;  // sent in this order
  // Sent with its length whatever the method; absent sends no body at all.
  std::optional<std::string> payload;
  // A body sent in place of `payload` without a copy: the caller keeps the
  // bytes alive and unchanged until the send has ended.
  std::optional<std::string_view> payload_view;
  // Only connect (a proxy tunnel and the TLS handshake with its certificate
  // checks included), then end without sending the request: the response is
  // empty, with status 0.
  bool connect_only = false;
};

// Header field names compare this way.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

class HttpResponse {
 public:
  HttpResponse() = default;  // status 0: no response (Asio needs it default-constructible)
  HttpResponse(int status_code, HeaderList headers, std::string body)
      : status_code_(status_code), headers_(std::move(headers)), body_(std::move(body)) {}

  int status_code() const noexcept { return status_code_; }
  // Header fields of the final response in arrival order, names as sent.
  const HeaderList& headers() const noexcept { return headers_; }
  // The first field of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The complete body bytes as received (no content decoding).
  const std::string& body() const noexcept { return body_; }
  std::string take_body() && noexcept { return std::move(body_); }

 private:
  int status_code_ = 0;
  HeaderList headers_;
  std::string body_;
};

}  // namespace qls::net::http
