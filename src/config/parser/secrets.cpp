/*
 * Takes a configured secret either as it stands or from the process environment variable it names,
 * with the variable's name, not its content, going into the refusal.
 */
#include "config/parser/secrets.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "exceptions/exceptions.hpp"

namespace qls::config::parser {

std::string resolve_secret(const std::string& value, SecretSource source, std::string_view field,
                           std::string_view place) {
  if (source == SecretSource::PLAIN) return value;
  // A name getenv would read differently (a NUL or "=") names no variable.
  const char* secret = value.find('\0') == std::string::npos && value.find('=') == std::string::npos
                           ? std::getenv(value.c_str())
                           : nullptr;
  if (!secret || !*secret)
    throw exceptions::ConfigException(
        fmt::format("Environment variable `{}` does not exist for `{}`{}{}.", value, field,
                    place.empty() ? "" : " in ", place));
  // Returning std::string copies the characters out of the environment's own storage, so later
  // changes there do not reach the caller.
  return secret;
}

}  // namespace qls::config::parser
