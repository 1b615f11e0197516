// The `quvela` section: the Admin API server and its credentials.
#pragma once

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::quvela_config_parser {

// Builds QuvelaConfig from the root mapping, resolving the token and key by
// `secret_source` (ENV: they name environment variables, taken untrimmed).
// Throws exceptions::ConfigException, whose message never holds a secret or
// the server's user information, and std::invalid_argument for a server URL
// that cannot be split at all.
QuvelaConfig parse(const utils::yaml::Node& root, SecretSource secret_source);

}  // namespace qls::config::quvela_config_parser
