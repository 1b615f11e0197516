// Splitting a URL into its parts by the generic syntax of RFC 3986, and
// masking its user information for messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qls::config::parser {

struct UrlParts {
  std::string scheme;                    // lower case; empty when there is none
  std::optional<std::string> authority;  // present when "//" follows the scheme
  std::string path;                      // without the parameter part
  std::string params;                    // after ";" in the last path segment
  std::string query;
  std::string fragment;
  bool has_user_info = false;  // the authority holds "@"
  std::string user_name;
  std::optional<std::string> password;  // present when the user info holds ":"
  std::optional<std::string> host;      // lower case, without brackets; absent when empty
  std::optional<std::string> port;      // text after the host's ":"; absent when empty
};

// Splits `url`. Throws std::invalid_argument for an authority with "[" but no
// "]" or the reverse, or a bracketed host that is no IPv6 address; the
// message holds no user information.
UrlParts split_url(std::string_view url);

// The value with the user information of its authority shown as "***@":
// when `value` holds "://" the URL is written again from its parts; a short
// form without "://" (split as "http://" + value) becomes the new authority
// alone. An "@" outside any authority masks everything before it as well, so
// credentials never reach a message. Throws as split_url does.
std::string mask_user_info(std::string_view value);

}  // namespace qls::config::parser
