// The `sync_jobs` section: what each job reads, from when, how often, and
// which SIEM receiver gets its lines.
#pragma once

#include <vector>

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::sync_jobs_config_parser {

// Builds the jobs from the root mapping, in file order. Throws
// exceptions::ConfigException at the first refused value; `from_datetime`
// must not be later than the local clock at the time of the call. HTTP
// targets' tokens are resolved by `secret_source`.
std::vector<SyncJobsConfig> parse(const utils::yaml::Node& root, SecretSource secret_source);

}  // namespace qls::config::sync_jobs_config_parser
