// Host checks: the SIEM target's own host-name rules, and the host check used
// for the proxy and the Admin API server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qls::config::parser {

// Four decimal parts 0..255 of one to three ASCII digits, no leading zero.
bool is_ipv4_address(std::string_view text) noexcept;

// Any standard IPv6 text form, optionally followed by "%" and a non-empty
// zone without a further "%" when `allow_zone`.
bool is_ipv6_address(std::string_view text, bool allow_zone) noexcept;

// Checks a trimmed SIEM target host; throws exceptions::ConfigException with
// the URL, port or valid-hostname message naming `field_text`, e.g.
// target.hostname for job 'a'.
void check_target_hostname(std::string_view hostname, std::string_view field_text);

// True for a DNS name, a single-label name, an IPv4 or an IPv6 address
// without port, white space at the ends or "_"; false when absent or empty.
bool is_valid_host(const std::optional<std::string>& host) noexcept;

}  // namespace qls::config::parser
