// Finding, reading and validating the configuration file.
#pragma once

#include <filesystem>
#include <string_view>

#include "config/config_keys.hpp"
#include "config/model/config.hpp"
#include "utils/yaml_node.hpp"

namespace qls::config {

using PlaceholderHandler = std::function<void(const Placeholder&)>;

inline constexpr std::string_view CONFIG_FILE_NAME_YAML = "config.yaml";
inline constexpr std::string_view CONFIG_FILE_NAME_YML = "config.yml";

// Loads "config.yaml" or "config.yml" from the directory. Throws
// exceptions::ConfigException for every fault of the configuration itself;
// any other error (unreadable file, not UTF-8) is a fault in reading it.
// `on_unknown_key`, when given, hears of every key the configuration does not
// define before the sections are checked (so also when a check then fails);
// `on_placeholder` likewise of every value holding a placeholder
// (find_config_placeholders).
Config load_config_from_dir(const std::filesystem::path& config_dir_path,
                            const UnknownKeyHandler& on_unknown_key = {},
                            const PlaceholderHandler& on_placeholder = {});

// Loads the named file; throws as load_config_from_dir does.
Config load_config_from_file(const std::filesystem::path& config_file_path,
                             const UnknownKeyHandler& on_unknown_key = {},
                             const PlaceholderHandler& on_placeholder = {});

// Loads YAML text as if read from a file named `file_name` (the name only
// appears in the "Cannot decode" message); throws as the loaders do.
Config load_config_from_yaml_text(std::string_view text, std::string_view file_name,
                                  const UnknownKeyHandler& on_unknown_key = {},
                                  const PlaceholderHandler& on_placeholder = {});

// The common steps after reading: the emptiness and root-kind checks, the
// unknown keys, the section kinds, then the section parsers. Throws
// exceptions::ConfigException.
Config config_from_document(const utils::yaml::Node& root,
                            const UnknownKeyHandler& on_unknown_key = {},
                            const PlaceholderHandler& on_placeholder = {});

// Checks the kind of each known section of the root mapping, in file order;
// throws exceptions::ConfigException for the first of the wrong kind.
void validate_top_level_config_field_types(const utils::yaml::Node& root);

}  // namespace qls::config
