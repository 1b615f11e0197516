/*
 * Decides whether a piece of text is an acceptable host, by trying the literal address forms first
 * and DNS name syntax last. Nothing is resolved; the checks look at the text alone. Two entry
 * points share the helpers: one throws with a message that fits the fault, the other only answers
 * yes or no. In both, text shaped like IPv4 but out of range is refused before the DNS rule, which
 * would accept its all-digit labels.
 */
#include "config/parser/host_rules.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::config::parser {

namespace {

constexpr std::size_t MAX_HOSTNAME_LENGTH = 253;
constexpr std::size_t MAX_LABEL_LENGTH = 63;

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Exactly four non-empty all-digit parts: what a reader takes for IPv4.
bool looks_like_ipv4(std::string_view text) noexcept {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ascii_digit(c)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > MAX_LABEL_LENGTH) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!is_ascii_alnum(c) && c != '-') return false;
  return true;
}

// Labels of letters, digits and hyphens after removing one trailing dot.
bool is_dns_name(std::string_view name) noexcept {
  // The dot comes off before the length test, so it does not count towards the 253 characters.
  // Only one is removed: "a.." still ends in an empty label and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > MAX_HOSTNAME_LENGTH) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    if (!is_label(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_ipv4_address(std::string_view text) noexcept {
  // Guarantees four non-empty parts of digits, which the loop below relies on when it searches for
  // dots and converts characters without checking them.
  if (!looks_like_ipv4(text)) return false;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Limits the part to three digits before it is converted, so value stays at 999 or below. "0"
    // passes, "01" does not.
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    // After the last part dot is npos and this wraps to 0, which is harmless because the loop ends
    // there.
    start = dot + 1;
  }
  return true;
}

bool is_ipv6_address(std::string_view text, bool allow_zone) noexcept {
  const auto percent = text.find('%');
  // Only the part before "%" goes to inet_pton; the zone is checked separately. Without a "%",
  // substr takes the whole text.
  std::string address(text.substr(0, percent));
  if (percent != std::string_view::npos) {
    const auto zone = text.substr(percent + 1);
    if (!allow_zone || zone.empty() || zone.find('%') != std::string_view::npos) return false;
  }
  // inet_pton stops at the first NUL, so without this test "::1" followed by a NUL and other
  // characters would pass as "::1".
  if (address.find('\0') != std::string::npos) return false;
  in6_addr out{};
  return ::inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

void check_target_hostname(std::string_view hostname, std::string_view field_text) {
  const auto refuse = [&](std::string_view tail) {
    throw exceptions::ConfigException(fmt::format("Field '{}' {}", field_text, tail));
  };
  // Comes before the port test, since a URL also contains a colon and would otherwise get the
  // message about ports.
  if (hostname.find("://") != std::string_view::npos)
    refuse("must be a hostname or IP address, not a URL.");
  if (is_ipv4_address(hostname) || is_ipv6_address(hostname, true)) return;
  if (looks_like_ipv4(hostname)) refuse("must be a valid hostname or IP address.");
  // IPv6 literals, the valid hosts with colons, have already returned, so a colon left here is
  // reported as a port, as in "host:514".
  if (hostname.find(':') != std::string_view::npos) refuse("must not contain a port.");
  if (!is_dns_name(hostname)) refuse("must be a valid hostname or IP address.");
}

// Stricter than the target check in one respect: an IPv6 zone such as "fe80::1%eth0" is refused.
bool is_valid_host(const std::optional<std::string>& host) noexcept {
  if (!host || host->empty()) return false;
  if (utils::trim(*host) != *host) return false;
  if (host->find('_') != std::string::npos) return false;
  if (is_ipv4_address(*host) || is_ipv6_address(*host, false)) return true;
  if (looks_like_ipv4(*host)) return false;
  return is_dns_name(*host);
}

}  // namespace qls::config::parser
