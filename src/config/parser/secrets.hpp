// Secrets in the configuration: written in place (secret_source plain) or
// named by an environment variable (env).
#pragma once

#include <string>
#include <string_view>

#include "config/model/enums.hpp"

namespace qls::config::parser {

// The secret that the configured value stands for: the value itself, or the
// environment variable it names. Throws exceptions::ConfigException
// "Environment variable `{value}` does not exist for `{field}`." (followed by
// " in {place}" when a place is given) when that variable is unset or empty;
// the secret itself is never part of a message.
std::string resolve_secret(const std::string& value, SecretSource source, std::string_view field,
                           std::string_view place = {});

}  // namespace qls::config::parser
