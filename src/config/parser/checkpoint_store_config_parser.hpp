// The `checkpoint_store` section: files in the checkpoints directory (the
// default), or etcd shared by a fleet of instances.
#pragma once

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::checkpoint_store_config_parser {

// Absent (or null) section: kind files. Otherwise the section must be a
// mapping: `kind` "files" or "etcd"; for etcd, `endpoints` (http:// or
// https:// URLs with host and port, all of one scheme), `key_prefix`,
// `lease_seconds` 3..300, `tls` (https only; files checked as a TLS target's
// are), `username` with `password` (read through `secret_source`). Throws
// exceptions::ConfigException naming the field.
CheckpointStoreConfig parse(const utils::yaml::Node& root, SecretSource secret_source);

}  // namespace qls::config::checkpoint_store_config_parser
