/*
 * Turns the global section into a GlobalConfig, falling back to defaults for what is absent. The
 * entry point finds the section, then reads the secret source, the proxy and the page memory
 * budget in that order, so the first refused value decides the message. The proxy text is trimmed,
 * split as a URL and checked piece by piece, but handed on as it was written.
 */
#include "config/parser/global_config_parser.hpp"

#include <fmt/format.h>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "config/parser/url_parts.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::config::global_config_parser {

namespace {

using parser::present_value;
using utils::yaml::Kind;
using utils::yaml::Node;

SecretSource read_secret_source(const Node& section) {
  // Unlike other optional keys, an explicit null is a refused value here.
  const Node* v = section.find("secret_source");
  if (!v) return SecretSource::PLAIN;
  // Text that is no string and text that matches no member both fall through to the same error;
  // the match is case-sensitive, so "ENV" is refused.
  if (const auto text = parser::text_of(v))
    if (const auto source = from_text<SecretSource>(*text)) return *source;
  throw exceptions::ConfigException(
      fmt::format("Unknown secret source: '{}'.", parser::raw_value_text(v)));
}

bool is_port_in_range(const std::optional<std::string>& port, unsigned min_port) noexcept {
  // An absent port fails, which makes the port mandatory for a proxy. Five digits at most keep
  // value at 99999 or below, so the sum cannot overflow.
  if (!port || port->empty() || port->size() > 5) return false;
  unsigned value = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= min_port && value <= 65535;
}

bool is_valid_proxy(const std::string& value) {
  const bool full_url = value.find("://") != std::string::npos;
  const auto parts = parser::split_url(full_url ? value : "http://" + value);
  if (parts.scheme != "http" && parts.scheme != "https") return false;
  // A lone "/" after the port is tolerated; a longer path, parameters, a query or a fragment is
  // refused.
  if ((!parts.path.empty() && parts.path != "/") || !parts.params.empty() || !parts.query.empty() ||
      !parts.fragment.empty())
    return false;
  if (parts.has_user_info && parts.user_name.empty()) return false;
  if (!parser::is_valid_host(parts.host)) return false;
  return is_port_in_range(parts.port, 1);
}

std::optional<std::string> read_proxy_url(const Node& section) {
  const Node* v = present_value(section, "proxy_url");
  if (!v) return std::nullopt;
  const auto text = parser::text_of(v);
  if (!text) throw exceptions::ConfigException("Field 'global.proxy_url' must be a string.");
  const std::string value(utils::trim(*text));
  if (value.empty())
    throw exceptions::ConfigException("Field 'global.proxy_url' must not be empty.");
  if (!is_valid_proxy(value))
    throw exceptions::ConfigException(fmt::format(
        "Invalid global.proxy_url proxy configuration: '{}'. Expected host:port or http(s) URL "
        "with explicit port.",
        parser::mask_user_info(value)));
  return value;
}

}  // namespace

GlobalConfig parse(const Node& root) {
  const Node* section = present_value(root, GLOBAL);
  // A section that is not a mapping gives the defaults here, not an error.
  if (!section || !section->is(Kind::MAPPING)) return GlobalConfig{};
  const SecretSource source = read_secret_source(*section);
  auto proxy = read_proxy_url(*section);
  const auto budget = parser::read_integer_field(
      present_value(*section, "page_memory_budget_mib"),
      {"Field 'global.page_memory_budget_mib'", DEFAULT_PAGE_MEMORY_BUDGET_MIB,
       MIN_PAGE_MEMORY_BUDGET_MIB, MAX_PAGE_MEMORY_BUDGET_MIB});
  return GlobalConfig{source, std::move(proxy), budget};
}

}  // namespace qls::config::global_config_parser
