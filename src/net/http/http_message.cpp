/*
 * Compares header names without regard to ASCII case, finds a response's first matching header
 * with that comparison, and names the transport error kinds for log lines.
 */
#include "net/http/http_message.hpp"

#include <algorithm>

#include "net/http/http_transport_error.hpp"

namespace qls::net::http {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Folds A to Z alone, whatever the locale: 'C' (67) becomes 99, the value of 'c', while '-'
  // stays as it is.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers_) {
    // The view points into this response's own storage, so it must not outlive the response.
    if (equals_ignoring_ascii_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view to_string(HttpTransportErrorKind kind) noexcept {
  switch (kind) {
    case HttpTransportErrorKind::timeout:
      return "timeout";
    case HttpTransportErrorKind::network:
      return "network";
    case HttpTransportErrorKind::other:
      return "other";
    case HttpTransportErrorKind::body_too_large:
      return "body_too_large";
  }
  return "other";
}

}  // namespace qls::net::http
