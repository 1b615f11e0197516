// A target with `protocol: HTTP`: the `target.http` mapping (the ingestion
// API's kind, URL, token, TLS, request sizes and time-outs, the kind's own
// keys) and the target keys that HTTP does not take.
#pragma once

#include <string>

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::http_target_parser {

// Builds the HTTP target of job `job_id` from its `target` mapping; its
// hostname and port come from the URL. The token is resolved by
// `secret_source` and never appears in a message. Throws
// exceptions::ConfigException at the first refused value.
TargetConfig read(const utils::yaml::Node& target, const std::string& job_id,
                  SecretSource secret_source);

}  // namespace qls::config::http_target_parser
