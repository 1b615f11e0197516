// The keys the configuration defines, section by section, and the search for
// every other key of a document (a typo such as `per_pgae` is otherwise taken
// silently as "absent" and its default used).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/yaml_node.hpp"

namespace qls::config {

// Called once per unknown key with its path, for example
// "sync_jobs[0].per_pgae" or "sync_jobs[1].quvela_endpoints[0].fliter".
using UnknownKeyHandler = std::function<void(std::string_view key_path)>;

// The paths of every key that the configuration does not define, at any
// depth, in document order. Only sections and entries of the kind the
// configuration expects are looked into; a key that is not text is named by
// its raw value text. Never throws but bad_alloc.
std::vector<std::string> find_unknown_config_keys(const utils::yaml::Node& root);

// A text value that holds a placeholder still to replace: angle brackets
// around a letter and more characters without brackets ("<SIEM receiver host
// name>", "https://<Admin API host name>"), as the packaged template writes.
struct Placeholder {
  std::string key_path;  // "quvela.api_server", "sync_jobs[0].target.hostname"
  std::string value;
};

// Every such value of the document, at any depth (keys that are not text
// skipped), in document order. Never throws but bad_alloc.
std::vector<Placeholder> find_config_placeholders(const utils::yaml::Node& root);

// Every key the configuration defines, as a path with "[]" for the items of
// a sequence ("log", "log.debug", "sync_jobs[].target.port"), sections
// before their keys.
std::vector<std::string> known_config_keys();

}  // namespace qls::config
