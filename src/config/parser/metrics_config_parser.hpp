// The `metrics` section: where the metrics and health server listens.
#pragma once

#include <optional>

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::metrics_config_parser {

// Absent (or null) section: no server. Otherwise the section must be a
// mapping whose `listen` is a literal IP address and a port, "127.0.0.1:9464"
// or "[::1]:9464"; throws exceptions::ConfigException for anything else
// (host names included: the server binds exactly where it is told).
std::optional<MetricsConfig> parse(const utils::yaml::Node& root);

}  // namespace qls::config::metrics_config_parser
