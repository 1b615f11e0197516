/*
 * Builds a signed HTTP request from plain strings. prepare_signed_request normalises the method
 * and joins server and path; build_signed_headers then formats one clock reading, has
 * build_signature compute the HMAC over method, URL, body and that date, and adds date and
 * signature to the default headers. The strings that are signed are also the ones stored in the
 * request, so changing one of them afterwards would break the match. An unusable method, path or
 * URL ends in a QuvelaApiException before any hashing.
 */
#include "api_client/quvela_admin_api_request_builder.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::api_client {

namespace {

using exceptions::QuvelaApiException;

// Also accepts a digit or sign in first place, which RFC 3986 does not; the later comparison with
// http and https settles that.
bool is_scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The host of an RFC 3986 authority: without user information and port.
std::string_view authority_host(std::string_view authority) noexcept {
  // The last "@" ends the user information, so "a@b@host:80" leaves "host:80".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // An IPv6 literal contains colons, so it must be handled before the port is split off:
  // "[::1]:8080" gives "[::1]". An unclosed bracket gives an empty host, which
  // validate_signature_url refuses.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string normalize_http_method(std::string_view method) {
  const std::string_view trimmed = utils::trim(method);
  if (trimmed.empty()) throw QuvelaApiException("Quvela Admin API HTTP method must not be empty.");
  std::string out(trimmed);
  // Only ASCII letters change, whatever the locale: "g" (103) becomes "G" (71).
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string normalize_relative_path(std::string_view path) {
  const std::string_view trimmed = utils::trim(path);
  if (trimmed.empty()) throw QuvelaApiException("Quvela Admin API path must not be empty.");
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
    throw QuvelaApiException("Quvela Admin API path must be relative.");
  if (trimmed.starts_with('/')) return std::string(trimmed);
  return "/" + std::string(trimmed);
}

std::string build_url(std::string_view api_server, std::string_view path) {
  std::string normalized = normalize_relative_path(path);
  while (api_server.ends_with('/')) api_server.remove_suffix(1);
  return std::string(api_server) + normalized;
}

void validate_signature_url(std::string_view url) {
  const auto fail = [] {
    throw QuvelaApiException("Quvela Admin API signature URL must be absolute.");
  };
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) fail();
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!is_scheme_char(c)) fail();
    scheme += utils::ascii_lower(c);
  }
  if (scheme != "http" && scheme != "https") fail();
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) fail();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority_host(authority).empty()) fail();
}

std::string build_signature(std::string_view secret_key, std::string_view method,
                            std::string_view url, std::string_view body,
                            std::string_view date_text) {
  std::string message = normalize_http_method(method);
  validate_signature_url(url);
  // The URL goes in exactly as given; only the method is normalised. An empty body adds nothing.
  message.append(url).append(body).append(date_text);

  // An empty view may hold a null pointer, which OpenSSL can take as no key supplied. With length
  // 0 this byte is not read.
  static constexpr unsigned char NO_KEY[1] = {0};
  const auto* key =
      secret_key.empty() ? NO_KEY : reinterpret_cast<const unsigned char*>(secret_key.data());
  // Sized for the largest digest; HMAC reports the 32 bytes SHA-256 fills, and only those are
  // converted to hex.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret_key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &digest_size) == nullptr)
    throw std::runtime_error("HMAC-SHA256 computation failed.");

  return utils::to_lower_hex(std::span(digest.data(), digest_size));
}

HttpHeaders build_default_headers(std::string_view system_token) {
  return {{std::string(HEADER_ACCEPT), std::string(JSON_CONTENT_TYPE)},
          {std::string(HEADER_QUVELA_SYSTEM_TOKEN), std::string(system_token)},
          {std::string(HEADER_CONTENT_TYPE), std::string(JSON_CONTENT_TYPE)}};
}

HttpHeaders build_signed_headers(std::string_view system_token, std::string_view secret_key,
                                 std::string_view method, std::string_view url,
                                 std::string_view body, const Clock& clock) {
  // One text serves both signature and header; a second reading could fall in another second. It
  // is moved into the headers only after signing.
  std::string date_text = format_http_date(read_clock(clock));
  std::string signature = build_signature(secret_key, method, url, body, date_text);
  HttpHeaders headers = build_default_headers(system_token);
  headers.emplace_back(std::string(HEADER_DATE), std::move(date_text));
  headers.emplace_back(std::string(HEADER_QUVELA_SIGNATURE), std::move(signature));
  return headers;
}

SignedQuvelaAdminAPIRequest prepare_signed_request(std::string_view api_server,
                                                   std::string_view system_token,
                                                   std::string_view secret_key,
                                                   std::string_view method, std::string_view path,
                                                   std::string_view body, const Clock& clock) {
  std::string normalized_method = normalize_http_method(method);
  std::string url = build_url(api_server, path);
  HttpHeaders headers =
      build_signed_headers(system_token, secret_key, normalized_method, url, body, clock);
  // The request owns copies of the text, so it may outlive the caller's views.
  return SignedQuvelaAdminAPIRequest(std::move(normalized_method), std::string(path),
                                     std::move(url), std::string(body), std::move(headers));
}

std::string serialize_log_query(const LogQuery& query) { return query.to_json(); }

LogPage parse_log_page_response(const utils::json::Value& response) {
  return LogPage::from_response(response);
}

LogPage parse_log_page_response(utils::json::Value&& response) {
  return LogPage::from_response(std::move(response));
}

}  // namespace qls::api_client
