// The `global` section: where secrets come from, the Admin API proxy, and the
// memory that the jobs' pages on their way may take.
#pragma once

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::global_config_parser {

// Builds GlobalConfig from the root mapping; an absent section behaves as an
// empty one. Throws exceptions::ConfigException for a refused value (a proxy
// value appears in messages only with its user information masked), and
// std::invalid_argument for a proxy URL that cannot be split at all.
GlobalConfig parse(const utils::yaml::Node& root);

}  // namespace qls::config::global_config_parser
