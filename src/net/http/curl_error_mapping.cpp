/*
 * Turns a libcurl result code, with what is known of the transfer, into one HttpTransportError.
 * The checks run from the most telling fact to the least: time-out, the proxy's refusal, TLS, then
 * the code itself. The message is the same whichever branch is taken; the kind, type name and TLS
 * flag differ.
 */
#include "net/http/curl_error_mapping.hpp"

#include <string>

#include "utils/text.hpp"

namespace qls::net::http {

namespace {

bool is_tls_code(CURLcode code) noexcept {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// libcurl reports TLS record errors on an established connection as plain
// send/receive errors; its description names the TLS library's call.
bool mentions_tls(std::string_view detail) noexcept {
  // Case-sensitive: a detail naming SSL_read matches, while "Connection reset by peer" does not
  // and leaves the error without the TLS flag.
  return detail.find("SSL") != std::string_view::npos ||
         detail.find("TLS") != std::string_view::npos;
}

std::string describe(CURLcode code, std::string_view detail) {
  std::string message = curl_easy_strerror(code);
  if (!detail.empty()) {
    // The detail can quote the peer (a certificate's name, a status line).
    message += ": ";
    message += utils::printable(detail);
  }
  return message;
}

}  // namespace

HttpTransportError map_curl_failure(CURLcode code, const CurlFailureContext& context) {
  using Kind = HttpTransportErrorKind;
  const std::string message = describe(code, context.detail);
  // The TLS flag defaults to false, so a branch has to set it on purpose.
  auto make = [&](Kind kind, const char* type_name, bool tls = false) {
    return HttpTransportError(kind, type_name, tls, message);
  };

  // Comes first because time-outs of connecting and of reading share one code; `connecting` tells
  // them apart.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return make(Kind::timeout, context.connecting ? "connect_timeout" : "read_timeout");
  }
  // Asked before the code is looked at, because a refused CONNECT can surface as an ordinary
  // connection error. With answer 407 and CURLE_RECV_ERROR the result is "proxy_error", not
  // "read_error"; with answer 200 the code decides.
  if (context.proxy_connect_code != 0 &&
      (context.proxy_connect_code < 200 || context.proxy_connect_code > 299)) {
    return make(Kind::other, "proxy_error");
  }
  if (is_tls_code(code)) {
    return make(Kind::network,
                code == CURLE_PEER_FAILED_VERIFICATION ? "certificate_verify_error" : "tls_error",
                true);
  }
  // Failures to resolve, connect, send or receive are of kind network; unusable answers and bad
  // requests are of kind other. A code not listed, such as CURLE_WRITE_ERROR, becomes
  // "transport_error".
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make(Kind::network, "proxy_resolve_error");
    case CURLE_COULDNT_RESOLVE_HOST:
      return make(Kind::network, "resolve_error");
    case CURLE_COULDNT_CONNECT:
      return make(Kind::network, "connect_error");
    case CURLE_SEND_ERROR:
      return make(Kind::network, "write_error", mentions_tls(context.detail));
    case CURLE_RECV_ERROR:
      return make(Kind::network, "read_error", mentions_tls(context.detail));
    case CURLE_GOT_NOTHING:
      return make(Kind::other, "empty_reply");
    case CURLE_PARTIAL_FILE:
      return make(Kind::other, "incomplete_body");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return make(Kind::other, "invalid_response");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make(Kind::other, "unsupported_protocol");
    case CURLE_URL_MALFORMAT:
      return make(Kind::other, "invalid_url");
    case CURLE_BAD_CONTENT_ENCODING:
      return make(Kind::other, "decoding_error");
    case CURLE_PROXY:
      return make(Kind::other, "proxy_error");
    default:
      return make(Kind::other, "transport_error");
  }
}

}  // namespace qls::net::http
