#include "config/parser/quvela_config_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "config/parser/secrets.hpp"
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
  return parser::resolve_secret(required_text(section, field), source, field);
}

// Whether the file starts a PEM certificate somewhere in its first
// MAX_CA_FILE_BYTES: a wrong path or a DER file shows at start-up, not as a
// TLS failure at the first request.
bool holds_pem_certificate(std::ifstream& file, std::uintmax_t size) {
  constexpr std::uintmax_t MAX_CA_FILE_BYTES = 16 << 20;
  std::string text(static_cast<std::size_t>(std::min(size, MAX_CA_FILE_BYTES)), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

std::optional<std::string> read_ca_file(const Node& section) {
  const Node* v = present_value(section, "ca_file");
  if (!v) return std::nullopt;
  const auto text = parser::text_of(v);
  const std::string path = text ? std::string(utils::trim(*text)) : std::string();
  if (path.empty()) refuse("Field 'ca_file' in the quvela section must be a non-empty string.");
  std::error_code ec;
  std::ifstream file;
  std::uintmax_t size = 0;
  if (std::filesystem::is_regular_file(path, ec)) {
    size = std::filesystem::file_size(path, ec);
    if (!ec) file.open(path, std::ios::binary);
  }
  if (!file.is_open())
    refuse(
        fmt::format("Field 'ca_file' in the quvela section must name a readable file: {}", path));
  if (!holds_pem_certificate(file, size))
    refuse(fmt::format(
        "Field 'ca_file' in the quvela section must name a file of PEM certificates: {}", path));
  return path;
}

}  // namespace

QuvelaConfig parse(const Node& root, SecretSource secret_source) {
  const Node* section = root.find(QUVELA);
  if (!section || !section->is(Kind::MAPPING))
    refuse("Section 'quvela' is missing or invalid in the configuration file!");
  std::string api_server = read_api_server(*section);
  std::string token = read_secret(*section, "system_token", secret_source);
  std::string key = read_secret(*section, "secret_key", secret_source);
  auto ca_file = read_ca_file(*section);
  return QuvelaConfig{std::move(api_server), std::move(token), std::move(key), std::move(ca_file)};
}

}  // namespace qls::config::quvela_config_parser
