#include "config/parser/quvela_config_parser.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "config/parser/url_parts.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::config::quvela_config_parser {

namespace {

using parser::present_value;
using utils::yaml::Kind;
using utils::yaml::Node;

[[noreturn]] void refuse(const std::string& message) { throw exceptions::ConfigException(message); }

std::string required_text(const Node& section, std::string_view field) {
  const Node* v = present_value(section, field);
  if (!v) refuse(fmt::format("Field '{}' is missing in the quvela section!", field));
  const auto text = parser::text_of(v);
  if (!text)
    refuse(fmt::format("Field '{}' in the quvela section must be a non-empty string.", field));
  const std::string trimmed(utils::trim(*text));
  if (trimmed.empty()) refuse(fmt::format("Field '{}' is missing in the quvela section!", field));
  return trimmed;
}

bool is_port_text(const std::string& port) noexcept {
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

std::string read_api_server(const Node& section) {
  const std::string a = required_text(section, "api_server");
  const auto parts = parser::split_url(a);
  if (parts.scheme != "https")
    refuse(fmt::format("Invalid quvela.api_server scheme: '{}'. Expected: https.", parts.scheme));
  if (!parser::is_valid_host(parts.host))
    refuse(fmt::format("Given host: {} used in the quvela section is invalid!",
                       parser::mask_user_info(a)));
  if (parts.port && !is_port_text(*parts.port))
    refuse(fmt::format("Invalid port in quvela.api_server: {}", parser::mask_user_info(a)));
  if (!parts.user_name.empty() || (parts.password && !parts.password->empty()))
    refuse("Field 'api_server' must not contain username or password.");
  if ((!parts.path.empty() && parts.path != "/") || !parts.params.empty() || !parts.query.empty() ||
      !parts.fragment.empty())
    refuse("Field 'api_server' must contain only scheme, host and optional port.");
  const auto end = a.find_last_not_of('/');
  return a.substr(0, end == std::string::npos ? 0 : end + 1);
}

std::string read_secret(const Node& section, std::string_view field, SecretSource source) {
  std::string r = required_text(section, field);
  if (source == SecretSource::PLAIN) return r;
  // A name getenv would read differently (a NUL or "=") names no variable.
  const char* value = r.find('\0') == std::string::npos && r.find('=') == std::string::npos
                          ? std::getenv(r.c_str())
                          : nullptr;
  if (!value || !*value)
    refuse(fmt::format("Environment variable `{}` does not exist for `{}`.", r, field));
  return value;
}

}  // namespace

QuvelaConfig parse(const Node& root, SecretSource secret_source) {
  const Node* section = root.find(QUVELA);
  if (!section || !section->is(Kind::MAPPING))
    refuse("Section 'quvela' is missing or invalid in the configuration file!");
  std::string api_server = read_api_server(*section);
  std::string token = read_secret(*section, "system_token", secret_source);
  std::string key = read_secret(*section, "secret_key", secret_source);
  return QuvelaConfig{std::move(api_server), std::move(token), std::move(key)};
}

}  // namespace qls::config::quvela_config_parser
