#pragma once

#include <string>

#include "exceptions/exceptions.hpp"

namespace qls::config {

// Refuses the configuration: throws exceptions::ConfigException with the
// message, which names the setting and what is wrong with it.
[[noreturn]] inline void refuse(const std::string& message) {
  throw exceptions::ConfigException(message);
}

}  // namespace qls::config
