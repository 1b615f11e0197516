// The `quvela` section and the `quvela_accounts` list: Admin API servers and
// their credentials.
#pragma once

#include <optional>
#include <vector>

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::quvela_config_parser {

// Builds QuvelaConfig from the root mapping, resolving the token and key by
// `secret_source` (ENV: they name environment variables, taken untrimmed).
// Throws exceptions::ConfigException, whose message never holds a secret or
// the server's user information, and std::invalid_argument for a server URL
// that cannot be split at all.
QuvelaConfig parse(const utils::yaml::Node& root, SecretSource secret_source);

// The quvela section when the file has one (checked as parse does), else
// nothing.
std::optional<QuvelaConfig> parse_optional(const utils::yaml::Node& root,
                                           SecretSource secret_source);

// The `quvela_accounts` list (absent: none): each item a mapping with a
// unique, non-empty `name` and the keys of the quvela section, checked as
// parse checks them, every message naming the account. Throws as parse does.
std::vector<QuvelaAccountConfig> parse_accounts(const utils::yaml::Node& root,
                                                SecretSource secret_source);

}  // namespace qls::config::quvela_config_parser
