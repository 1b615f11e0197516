// Finding, reading and validating the configuration file.
#pragma once

#include <filesystem>

#include "config/model/config.hpp"

namespace qls::config {

inline constexpr std::string_view CONFIG_FILE_NAME_YAML = "config.yaml";
inline constexpr std::string_view CONFIG_FILE_NAME_YML = "config.yml";

// Loads "config.yaml" or "config.yml" from the directory. Throws
// exceptions::ConfigException for every fault of the configuration itself;
// any other error (unreadable file, not UTF-8) is a fault in reading it.
Config load_config_from_dir(const std::filesystem::path& config_dir_path);

// Loads the named file; throws as load_config_from_dir does.
Config load_config_from_file(const std::filesystem::path& config_file_path);

}  // namespace qls::config
