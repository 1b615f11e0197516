// Sorting of libcurl's failures into the transport failure kinds.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "net/http/http_transport_error.hpp"

namespace qls::net::http {

// What is known about a failed transfer besides its code.
struct CurlFailureContext {
  // True while the connection (proxy tunnel and TLS handshake included) was
  // not yet ready for the request.
  bool connecting = false;
  // The proxy's answer to CONNECT (0 when there was none).
  long proxy_connect_code = 0;
  // libcurl's error buffer text (may be empty).
  std::string_view detail;
};

// The transport failure for a libcurl result other than CURLE_OK. The
// message is libcurl's description, never a URL or credentials.
HttpTransportError map_curl_failure(CURLcode code, const CurlFailureContext& context);

}  // namespace qls::net::http
