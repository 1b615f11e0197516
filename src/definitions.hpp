// Program-wide constants: the release version, the installation root and the
// default directories derived from it, and the Admin API's lookback limits.
#pragma once

#include <filesystem>
#include <string_view>

#include "config/model/enums.hpp"

namespace qls {

inline constexpr std::string_view APP_VERSION = QLS_APP_VERSION;

// The directory that holds the running executable (absolute, fixed at the
// first call, independent of the working directory).
const std::filesystem::path& root_dir();

std::filesystem::path default_config_dir_path();       // ROOT_DIR/config
std::filesystem::path default_logs_dir_path();         // ROOT_DIR/logs
std::filesystem::path default_checkpoints_dir_path();  // ROOT_DIR/checkpoints

// How many days back the Admin API serves each endpoint type.
constexpr int quvela_api_log_lookback_days(config::QuvelaEndpointTypeConfig type) noexcept {
  return type == config::QuvelaEndpointTypeConfig::AUTHENTICATION ? 180 : 365;
}

}  // namespace qls
