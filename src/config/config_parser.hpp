// Parsing the sections of a configuration file's root mapping.
#pragma once

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::config_parser {

// Runs the section parsers in the order log, global, quvela (with the
// secret source of global), sync_jobs, metrics, and stops at the first
// failure.
// Throws what the section parsers throw.
Config parse(const utils::yaml::Node& root);

}  // namespace qls::config::config_parser
