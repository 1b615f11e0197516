// Finding, reading and validating the configuration file.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where the program reads its configuration: the named file, else the
// directory (the command line's choice, or the default one).
struct ConfigSource {
  std::optional<std::filesystem::path> file;
  std::filesystem::path dir;
};

// What loading met, for the caller to report in its own way (start-up and a
// reload log it, --validate and --test-connections print it).
struct LoadedConfig {
  std::optional<Config> config;  // absent when loading failed
  // Every key the configuration does not define, in the order met (also
  // when a check then failed).
  std::vector<std::string> unknown_keys;
  // Every value that holds a placeholder of the packaged template.
  std::vector<Placeholder> placeholders;
  // Without a configuration: "Invalid configuration: <message>" when the
  // configuration itself is at fault (`refused`), else "Error occurred while
  // reading configuration file."; `error` is the exception behind it.
  std::string failure;
  bool refused = false;
  std::exception_ptr error;
};

// The one way the program loads its configuration: at start-up, for
// --validate and --test-connections, and on SIGHUP. Never throws.
LoadedConfig load_config(const ConfigSource& source);

// Checks the kind of each known section of the root mapping, in file order;
// throws exceptions::ConfigException for the first of the wrong kind.
void validate_top_level_config_field_types(const utils::yaml::Node& root);

}  // namespace qls::config
