// The `log` section: the program's own logging.
#pragma once

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::log_config_parser {

// Builds LogConfig from the root mapping; an absent section gives the
// defaults. Throws exceptions::ConfigException for a refused value.
LogConfig parse(const utils::yaml::Node& root);

}  // namespace qls::config::log_config_parser
