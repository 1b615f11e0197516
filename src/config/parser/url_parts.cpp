/*
 * Splits a URL by cutting parts off one shrinking view: scheme, authority, fragment, query,
 * parameters, and the path is what remains. The order of the cuts decides which part a delimiter
 * belongs to. Brackets are checked before the authority is taken apart into user information, host
 * and port. Scheme and host are put in lower case; nothing is percent-decoded. Masking builds on
 * the same split and puts the URL together again around a replaced authority.
 */
#include "config/parser/url_parts.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/parser/host_rules.hpp"

namespace qls::config::parser {

namespace {

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) noexcept {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only A to Z change, whatever the locale; bytes above 127 stay as they are, so UTF-8 text is not
// damaged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// "v" hexdigits "." (unreserved / sub-delims / ":")+, RFC 3986 IPvFuture.
bool is_ipv_future(std::string_view h) noexcept {
  // In "v1f.a:b" the hex run is "1f", the dot ends it, and "a:b" is the address. An empty hex run
  // or nothing after the dot is refused.
  if (h.size() < 3 || h[0] != 'v') return false;
  std::size_t i = 1;
  while (i < h.size() && is_hex(h[i])) ++i;
  if (i == 1 || i >= h.size() || h[i] != '.' || i + 1 == h.size()) return false;
  for (++i; i < h.size(); ++i) {
    const char c = h[i];
    if (!(is_scheme_char(c) || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
          c == '\'' || c == '(' || c == ')' || c == '*' || c == ',' || c == ';' || c == '=' ||
          c == ':'))
      return false;
  }
  return true;
}

void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    if (!is_ipv_future(host)) throw std::invalid_argument("IPvFuture address is invalid");
    return;
  }
  if (is_ipv4_address(host)) throw std::invalid_argument("An IPv4 address cannot be in brackets");
  if (!is_ipv6_address(host, true))
    throw std::invalid_argument("Bracketed host does not appear to be an IPv6 address");
}

// Checks the authority while it is still whole; the split that follows assumes this has passed and
// raises no errors of its own.
void check_brackets(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  if (!open) return;
  // The last "@" ends the user information, so one inside a password does not shift the host.
  const auto at = netloc.rfind('@');
  const auto host_and_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  const auto bracket = host_and_port.find('[');
  if (bracket == std::string_view::npos) {
    check_bracketed_host(host_and_port.substr(0, host_and_port.find(':')));
    return;
  }
  // Nothing may stand before the bracket, and only ":" may follow its end: "a[::1]" and "[::1]x"
  // are both refused.
  if (bracket != 0) throw std::invalid_argument("Invalid IPv6 URL");
  const auto rest = host_and_port.substr(1);
  const auto end = rest.find(']');
  const auto after = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!after.empty() && after[0] != ':') throw std::invalid_argument("Invalid IPv6 URL");
  check_bracketed_host(rest.substr(0, end));
}

// The authority must be set before the call and stay unchanged during it, since the views point
// into it. "bob:a:b@Host:80" gives user "bob", password "a:b", host "host" and port "80": the
// first colon ends the user name.
void split_authority(UrlParts& parts) {
  const std::string_view netloc = *parts.authority;
  const auto at = netloc.rfind('@');
  std::string_view host_info = netloc;
  if (at != std::string_view::npos) {
    parts.has_user_info = true;
    const auto user_info = netloc.substr(0, at);
    const auto colon = user_info.find(':');
    parts.user_name = std::string(user_info.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = std::string(user_info.substr(colon + 1));
    host_info = netloc.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  const auto bracket = host_info.find('[');
  if (bracket != std::string_view::npos) {
    const auto bracketed = host_info.substr(bracket + 1);
    const auto end = bracketed.find(']');
    host = bracketed.substr(0, end);
    if (end != std::string_view::npos) {
      const auto after = bracketed.substr(end + 1);
      const auto colon = after.find(':');
      if (colon != std::string_view::npos) port = after.substr(colon + 1);
    }
  } else {
    const auto colon = host_info.find(':');
    host = host_info.substr(0, colon);
    if (colon != std::string_view::npos) port = host_info.substr(colon + 1);
  }
  // Empty pieces stay absent, so "h:" has no port. The port is kept as text and is not checked to
  // be a number here.
  if (!host.empty()) parts.host = lower(host);
  if (!port.empty()) parts.port = std::string(port);
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  if (url.substr(0, 2) == "//") {
    const auto end = url.find_first_of("/?#", 2);
    parts.authority =
        std::string(url.substr(2, end == std::string_view::npos ? url.npos : end - 2));
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
    check_brackets(*parts.authority);
    split_authority(parts);
  }
  // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
  // "p?a#b?c" gives query "a" and fragment "b?c".
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (const auto q = url.find('?'); q != std::string_view::npos) {
    parts.query = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  // Parameters are sought in the last segment only: "/a;x/b;y" gives path "/a;x/b" and parameters
  // "y".
  const auto last_slash = url.rfind('/');
  const auto semicolon = url.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  if (semicolon != std::string_view::npos) {
    parts.params = std::string(url.substr(semicolon + 1));
    url = url.substr(0, semicolon);
  }
  parts.path = std::string(url);
  return parts;
}

std::string mask_user_info(std::string_view value) {
  const bool full_url = value.find("://") != std::string_view::npos;
  const UrlParts parts = split_url(full_url ? std::string(value) : "http://" + std::string(value));
  std::string masked;
  if (!parts.has_user_info) {
    masked = std::string(value);
  } else {
    const std::string& authority = *parts.authority;
    const std::string new_authority = "***@" + authority.substr(authority.rfind('@') + 1);
    // The short form keeps its authority only: "u:p@h/x" becomes "***@h".
    if (!full_url) {
      masked = new_authority;
    } else {
      masked = parts.scheme + "://" + new_authority + parts.path;
      if (!parts.params.empty()) masked += ";" + parts.params;
      if (!parts.query.empty()) masked += "?" + parts.query;
      if (!parts.fragment.empty()) masked += "#" + parts.fragment;
    }
  }
  // For "http:/u:p@h", which lacks "://", the authority is just "http:" and the "@" lies in the
  // path; the result is "***@h". A harmless "@" in a path is cut the same way.
  if (!parts.has_user_info) {
    // User information outside a recognised authority (a malformed URL) is
    // masked as well: whatever stands before the last "@".
    if (const auto at = masked.rfind('@'); at != std::string::npos)
      masked = "***@" + masked.substr(at + 1);
  }
  return masked;
}

}  // namespace qls::config::parser
