// Signing of Admin API requests: every request carries the system token and
// an HMAC-SHA256 signature over method, absolute URL, exact body and date.
// Stateless; the only outside input is the clock, read once per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api_client/http_date.hpp"
#include "api_client/http_headers.hpp"
#include "api_client/log_page.hpp"
#include "api_client/log_query.hpp"
#include "utils/json_value.hpp"

namespace qls::api_client {

inline constexpr std::string_view HEADER_ACCEPT = "Accept";
inline constexpr std::string_view HEADER_QUVELA_SYSTEM_TOKEN = "X-Quvela-System-Token";
inline constexpr std::string_view HEADER_CONTENT_TYPE = "Content-Type";
inline constexpr std::string_view HEADER_DATE = "X-Date";
inline constexpr std::string_view HEADER_QUVELA_SIGNATURE = "X-Quvela-Signature";
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

class SignedQuvelaAdminAPIRequest;

// Normalises the method, builds the URL, reads the clock once and signs.
// Throws exceptions::QuvelaApiException with the messages of
// normalize_http_method, normalize_relative_path and validate_signature_url.
SignedQuvelaAdminAPIRequest prepare_signed_request(std::string_view api_server,
                                                   std::string_view system_token,
                                                   std::string_view secret_key,
                                                   std::string_view method, std::string_view path,
                                                   std::string_view body = {},
                                                   const Clock& clock = {});

// A request ready to send. Built only by prepare_signed_request.
class SignedQuvelaAdminAPIRequest {
 public:
  // Trimmed, upper case ("GET").
  const std::string& method() const noexcept { return method_; }
  // The relative path exactly as the caller gave it.
  const std::string& path() const noexcept { return path_; }
  // API server followed by the normalised path.
  const std::string& url() const noexcept { return url_; }
  // The exact text that was signed and is sent; may be empty.
  const std::string& body() const noexcept { return body_; }
  // Accept, X-Quvela-System-Token, Content-Type, X-Date, X-Quvela-Signature.
  const HttpHeaders& headers() const noexcept { return headers_; }
  // The payload: the body, or absent when the body is empty (no body bytes at
  // all are sent then, though Content-Type still is).
  std::optional<std::string_view> content() const noexcept {
    if (body_.empty()) return std::nullopt;
    return std::string_view(body_);
  }

 private:
  friend SignedQuvelaAdminAPIRequest prepare_signed_request(std::string_view, std::string_view,
                                                            std::string_view, std::string_view,
                                                            std::string_view, std::string_view,
                                                            const Clock&);
  SignedQuvelaAdminAPIRequest(std::string method, std::string path, std::string url,
                              std::string body, HttpHeaders headers)
      : method_(std::move(method)),
        path_(std::move(path)),
        url_(std::move(url)),
        body_(std::move(body)),
        headers_(std::move(headers)) {}

  std::string method_;
  std::string path_;
  std::string url_;
  std::string body_;
  HttpHeaders headers_;
};

// The API server without trailing "/" followed by the normalised path. Throws
// as normalize_relative_path.
std::string build_url(std::string_view api_server, std::string_view path);

// Accept, X-Quvela-System-Token and Content-Type, in that order.
HttpHeaders build_default_headers(std::string_view system_token);

// The default headers followed by X-Date (the clock read once, formatted with
// format_http_date) and X-Quvela-Signature over that same date text. Throws as
// build_signature.
HttpHeaders build_signed_headers(std::string_view system_token, std::string_view secret_key,
                                 std::string_view method, std::string_view url,
                                 std::string_view body = {}, const Clock& clock = {});

// HMAC-SHA256, keyed with the secret key's bytes, of method + URL + body +
// date joined without separators; 64 lower-case hex digits. Normalises the
// method and validates the URL first, throwing as those do.
std::string build_signature(std::string_view secret_key, std::string_view method,
                            std::string_view url, std::string_view body,
                            std::string_view date_text);

// The trimmed path, with "/" put in front when missing; nothing else changes.
// Throws QuvelaApiException "Quvela Admin API path must not be empty." or,
// for a path starting with "http://" or "https://", "Quvela Admin API path
// must be relative.".
std::string normalize_relative_path(std::string_view path);

// Trimmed and upper case. Throws QuvelaApiException "Quvela Admin API HTTP
// method must not be empty.".
std::string normalize_http_method(std::string_view method);

// Throws QuvelaApiException "Quvela Admin API signature URL must be absolute."
// unless the URL has scheme http or https (any case) and a non-empty host.
void validate_signature_url(std::string_view url);

// The body text of a log query (LogQuery::to_json).
std::string serialize_log_query(const LogQuery& query);

// A validated log page (LogPage::from_response); throws as that does.
LogPage parse_log_page_response(const utils::json::Value& response);
LogPage parse_log_page_response(utils::json::Value&& response);

}  // namespace qls::api_client
