// A target's TLS keys (`target.tls`, `target.http.tls`): the files to trust
// and to prove this program with, and the name to check, each file checked
// as one the program will read.
#pragma once

#include <string>
#include <string_view>

#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config::parser {

// Reads the TLS mapping `tls` found at `field` ("target.tls") of job
// `job_id`. Throws exceptions::ConfigException naming `field` and the key:
// not a mapping, a key that is not a non-empty string, cert_file without
// key_file or the reverse, a server_name that is no host name, a file that
// is not a readable regular file, a key file open to other users.
TargetTlsConfig read_tls_keys(const utils::yaml::Node& tls, std::string_view field,
                              const std::string& job_id);

}  // namespace qls::config::parser
