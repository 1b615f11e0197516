/*
 * Reads the access data of one account from the `quvela` mapping, or of several from the
 * `quvela_accounts` list. Both ways meet in read_account_keys, which checks the server URL,
 * resolves the two secrets and tests the certificate file; a Subject goes along so that messages
 * name the right place. Accounts share nothing but the set of names in parse_accounts, which finds
 * duplicates. The first refused value ends the parse.
 */
#include "config/parser/quvela_config_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "config/parser/secrets.hpp"
#include "config/parser/url_parts.hpp"
#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::config::quvela_config_parser {

namespace {

using parser::present_value;
using utils::yaml::Kind;
using utils::yaml::Node;

// Which mapping is read, as the messages name it: the quvela section, or a
// named account of quvela_accounts.
struct Subject {
  // Empty for the quvela section. The readers below also test it to choose between two wordings of
  // a message.
  std::optional<std::string> account;

  // "the quvela section" or "account 'tenant-a'".
  std::string place() const {
    return account ? fmt::format("account '{}'", *account) : std::string("the quvela section");
  }
};

// Absent and blank values both count as missing; a value that is not text gets a message of its
// own. The result is trimmed and not empty.
std::string required_text(const Node& section, std::string_view field, const Subject& subject) {
  const Node* v = present_value(section, field);
  if (!v) refuse(fmt::format("Field '{}' is missing in {}!", field, subject.place()));
  const auto text = parser::text_of(v);
  if (!text)
    refuse(fmt::format("Field '{}' in {} must be a non-empty string.", field, subject.place()));
  const std::string trimmed(utils::trim(*text));
  if (trimmed.empty()) refuse(fmt::format("Field '{}' is missing in {}!", field, subject.place()));
  return trimmed;
}

// At most five digits keep the sum at 99999 or less, so it cannot overflow before the range test.
bool is_port_text(const std::string& port) noexcept {
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

std::string read_api_server(const Node& section, const Subject& subject) {
  const std::string a = required_text(section, "api_server", subject);
  // The std::invalid_argument that split_url throws for a URL it cannot split is not caught here
  // and passes through to the caller of the parse functions.
  const auto parts = parser::split_url(a);
  // The account's messages name it; the quvela section's read as they always have.
  const std::string in_account = subject.account ? " in " + subject.place() : std::string();
  if (parts.scheme != "https")
    refuse(subject.account ? fmt::format("Invalid api_server scheme{}: '{}'. Expected: https.",
                                         in_account, parts.scheme)
                           : fmt::format("Invalid quvela.api_server scheme: '{}'. Expected: https.",
                                         parts.scheme));
  // The whole URL is shown only through mask_user_info, because user information is not refused
  // until further down.
  if (!parser::is_valid_host(parts.host))
    refuse(fmt::format("Given host: {} used in {} is invalid!", parser::mask_user_info(a),
                       subject.place()));
  if (parts.port && !is_port_text(*parts.port))
    refuse(subject.account
               ? fmt::format("Invalid port in the api_server{}: {}", in_account,
                             parser::mask_user_info(a))
               : fmt::format("Invalid port in quvela.api_server: {}", parser::mask_user_info(a)));
  if (!parts.user_name.empty() || (parts.password && !parts.password->empty()))
    refuse(fmt::format("Field 'api_server'{} must not contain username or password.", in_account));
  if ((!parts.path.empty() && parts.path != "/") || !parts.params.empty() || !parts.query.empty() ||
      !parts.fragment.empty())
    refuse(fmt::format("Field 'api_server'{} must contain only scheme, host and optional port.",
                       in_account));
  const auto end = a.find_last_not_of('/');
  return a.substr(0, end == std::string::npos ? 0 : end + 1);
}

std::string read_secret(const Node& section, std::string_view field, SecretSource source,
                        const Subject& subject) {
  return parser::resolve_secret(required_text(section, field, subject), source, field,
                                subject.account ? subject.place() : std::string());
}

// Whether the file starts a PEM certificate somewhere in its first
// MAX_CA_FILE_BYTES: a wrong path or a DER file shows at start-up, not as a
// TLS failure at the first request.
bool holds_pem_certificate(std::ifstream& file, std::uintmax_t size) {
  // 16 << 20 is 16777216 bytes. The buffer takes the smaller of this and the file size, so a huge
  // file named by mistake does not fill the memory; a certificate that starts after the limit is
  // not found.
  constexpr std::uintmax_t MAX_CA_FILE_BYTES = 16 << 20;
  std::string text(static_cast<std::size_t>(std::min(size, MAX_CA_FILE_BYTES)), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // read may deliver fewer bytes than asked for, for example when the file has shrunk since its
  // size was taken; gcount cuts the unfilled rest off.
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

std::optional<std::string> read_ca_file(const Node& section, const Subject& subject) {
  const Node* v = present_value(section, "ca_file");
  if (!v) return std::nullopt;
  const auto text = parser::text_of(v);
  const std::string path = text ? std::string(utils::trim(*text)) : std::string();
  if (path.empty())
    refuse(fmt::format("Field 'ca_file' in {} must be a non-empty string.", subject.place()));
  // The error_code overloads report failure without throwing. A missing file, a directory, a
  // failed size query and a failed open all leave the stream closed, so one test of is_open covers
  // them.
  std::error_code ec;
  std::ifstream file;
  std::uintmax_t size = 0;
  if (std::filesystem::is_regular_file(path, ec)) {
    size = std::filesystem::file_size(path, ec);
    if (!ec) file.open(path, std::ios::binary);
  }
  if (!file.is_open())
    refuse(
        fmt::format("Field 'ca_file' in {} must name a readable file: {}", subject.place(), path));
  if (!holds_pem_certificate(file, size))
    refuse(fmt::format("Field 'ca_file' in {} must name a file of PEM certificates: {}",
                       subject.place(), path));
  return path;
}

QuvelaConfig read_account_keys(const Node& section, SecretSource secret_source,
                               const Subject& subject) {
  std::string api_server = read_api_server(section, subject);
  std::string token = read_secret(section, "system_token", secret_source, subject);
  std::string key = read_secret(section, "secret_key", secret_source, subject);
  auto ca_file = read_ca_file(section, subject);
  return QuvelaConfig{std::move(api_server), std::move(token), std::move(key), std::move(ca_file)};
}

std::string read_account_name(const Node& entry, std::size_t index) {
  const Node* v = present_value(entry, "name");
  if (!v) refuse(fmt::format("Field 'name' is missing in quvela_accounts[{}].", index));
  const auto text = parser::text_of(v);
  const std::string name = text ? std::string(utils::trim(*text)) : std::string();
  if (name.empty())
    refuse(fmt::format("Field 'name' in quvela_accounts[{}] must be a non-empty string.", index));
  return name;
}

}  // namespace

QuvelaConfig parse(const Node& root, SecretSource secret_source) {
  const Node* section = root.find(QUVELA);
  if (!section || !section->is(Kind::MAPPING))
    refuse("Section 'quvela' is missing or invalid in the configuration file!");
  return read_account_keys(*section, secret_source, Subject{});
}

// Only an absent or null section is optional; one that is present but not a mapping is still
// refused by parse.
std::optional<QuvelaConfig> parse_optional(const Node& root, SecretSource secret_source) {
  if (!present_value(root, QUVELA)) return std::nullopt;
  return parse(root, secret_source);
}

std::vector<QuvelaAccountConfig> parse_accounts(const Node& root, SecretSource secret_source) {
  const Node* section = present_value(root, QUVELA_ACCOUNTS);
  if (!section) return {};
  if (!section->is(Kind::SEQUENCE)) refuse("Section 'quvela_accounts' must be a list of accounts.");
  std::vector<QuvelaAccountConfig> accounts;
  std::set<std::string> names;
  for (std::size_t i = 0; i < section->items().size(); ++i) {
    const Node& entry = *section->items()[i];
    if (!entry.is(Kind::MAPPING))
      refuse(fmt::format(
          "Invalid entry in 'quvela_accounts' at index {}. Each item must be a configuration "
          "object.",
          i));
    // The name is read before the other keys because their messages quote it.
    std::string name = read_account_name(entry, i);
    // Names were trimmed, so "a" and " a " collide; the comparison is case-sensitive.
    if (!names.insert(name).second)
      refuse(fmt::format(
          "Duplicate account name '{}' found in quvela_accounts[{}]. Account names must be unique.",
          name, i));
    // Subject takes a copy, which leaves name free to be moved into the list on the next line.
    auto keys = read_account_keys(entry, secret_source, Subject{name});
    accounts.push_back(QuvelaAccountConfig{std::move(name), std::move(keys)});
  }
  return accounts;
}

}  // namespace qls::config::quvela_config_parser
