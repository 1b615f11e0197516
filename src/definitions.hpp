// Program-wide constants: the release version, the installation root and the
// default directories derived from it, and the Admin API's lookback limits.
#pragma once

#include <filesystem>
#include <string>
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

// An instance's name in a fleet: 1 to 128 ASCII letters, digits, '.', '_',
// ':' or '-' (it is part of etcd keys, log lines and metric labels).
bool is_valid_instance_id(std::string_view id) noexcept;

// The host name, a dash and the process id; characters a name may not hold
// become '_', and the host name is cut to fit.
std::string default_instance_id();

// How many days back the Admin API serves each endpoint type.
constexpr int quvela_api_log_lookback_days(config::QuvelaEndpointTypeConfig type) noexcept {
  return type == config::QuvelaEndpointTypeConfig::AUTHENTICATION ? 180 : 365;
}

}  // namespace qls
