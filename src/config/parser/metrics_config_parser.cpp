/*
 * Reads the listen address of the metrics section and splits it into a bare host and a port. The
 * helpers answer with an empty optional for any fault, and the entry point turns that into one
 * message showing the refused value. An empty result from the entry point itself means only that
 * the section is absent or null.
 */
#include "config/parser/metrics_config_parser.hpp"

#include <fmt/format.h>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "exceptions/exceptions.hpp"

namespace qls::config::metrics_config_parser {

namespace {

using utils::yaml::Kind;
using utils::yaml::Node;

// 1..65535 in plain decimal digits.
std::optional<std::uint16_t> read_port(std::string_view text) {
  // Refusing a leading zero rules out port 0 as well as "09464"; the five-digit limit keeps value
  // within 99999.
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<MetricsConfig> split_listen(std::string_view text) {
  // The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:9464"
  // gives "[::1]" and "9464".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = read_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // IPv6 must be bracketed: "::1:9464" splits into "::1" and "9464", then fails the IPv4 test. The
  // size test also keeps front and back off an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!parser::is_ipv6_address(host, false)) return std::nullopt;
  } else if (!parser::is_ipv4_address(host)) {
    return std::nullopt;
  }
  return MetricsConfig{std::string(host), *port};
}

}  // namespace

std::optional<MetricsConfig> parse(const Node& root) {
  const Node* section = parser::present_value(root, METRICS);
  if (!section) return std::nullopt;
  // Refused here, whereas the log and global parsers fall back to defaults for a section of the
  // wrong kind.
  if (!section->is(Kind::MAPPING))
    throw exceptions::ConfigException(
        fmt::format("Field \"{}\" has to be of type object/dictionary!", METRICS));
  const Node* listen = parser::present_value(*section, "listen");
  const auto text = parser::text_of(listen);
  const auto config = text ? split_listen(*text) : std::nullopt;
  if (!config)
    throw exceptions::ConfigException(
        fmt::format("Field 'metrics.listen' must be a literal IP address and port such as "
                    "\"127.0.0.1:9464\" or \"[::1]:9464\" (got: {}).",
                    parser::raw_value_text(listen)));
  return config;
}

}  // namespace qls::config::metrics_config_parser
