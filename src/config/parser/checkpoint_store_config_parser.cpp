/*
 * Turns the `checkpoint_store` mapping into a CheckpointStoreConfig, stopping at the first value
 * it does not accept. parse settles the kind first, because the other keys are allowed for etcd
 * alone; read_etcd then reads the endpoints before the rest, since their scheme decides whether a
 * `tls` mapping may be present. The helpers share no state and hand plain values back up. Code
 * after a call to refuse relies on that call not returning, for example where a pointer is
 * dereferenced right after its null check.
 */
#include "config/parser/checkpoint_store_config_parser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "config/parser/secrets.hpp"
#include "config/parser/url_parts.hpp"
#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace qls::config::checkpoint_store_config_parser {

namespace {

using parser::present_value;
using parser::text_of;
using utils::yaml::Kind;
using utils::yaml::Node;

// "checkpoint_store.<key>".
std::string field(std::string_view key) { return fmt::format("{}.{}", CHECKPOINT_STORE, key); }

// Keeps two cases apart: an absent key gives nullopt and leaves the choice to the caller, while a
// present but blank one is refused. The result is trimmed.
std::optional<std::string> read_text(const Node& section, std::string_view key,
                                     const std::string& name) {
  const Node* v = present_value(section, key);
  if (!v) return std::nullopt;
  const auto text = text_of(v);
  if (!text || utils::trim(*text).empty())
    refuse(fmt::format("Field '{}' must be a non-empty string.", name));
  return std::string(utils::trim(*text));
}

// The limit of five characters keeps the sum at 99999 or less, so it cannot overflow; the range
// test then refuses 65536 and 0. A missing port is refused too, so an endpoint must spell it out.
bool is_port_text(const std::optional<std::string>& port) noexcept {
  if (!port || port->empty() || port->size() > 5) return false;
  unsigned value = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// "http://host:port" or "https://host:port" and nothing else; returns the
// scheme.
std::string check_endpoint(const std::string& url, std::size_t index) {
  // Masks the user information before the URL goes into the message, so a password typed there is
  // not printed. Text that cannot be split cannot be masked either and is replaced as a whole.
  const auto refuse_endpoint = [&] {
    std::string shown;
    try {
      shown = parser::mask_user_info(url);
    } catch (const std::invalid_argument&) {
      shown = "(not a URL)";
    }
    refuse(fmt::format(
        "Invalid {}[{}]: '{}'. Expected an etcd client URL http://host:port or https://host:port.",
        field("endpoints"), index, shown));
  };
  parser::UrlParts parts;
  try {
    parts = parser::split_url(url);
  } catch (const std::invalid_argument&) {
    refuse_endpoint();
  }
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.has_user_info ||
      !parser::is_valid_host(parts.host) || !is_port_text(parts.port) ||
      (!parts.path.empty() && parts.path != "/") || !parts.params.empty() || !parts.query.empty() ||
      !parts.fragment.empty())
    refuse_endpoint();
  return parts.scheme;
}

std::vector<std::string> read_endpoints(const Node& section) {
  const Node* v = present_value(section, "endpoints");
  const std::string message =
      fmt::format("Field '{}' must be a non-empty list of etcd client URLs.", field("endpoints"));
  // Refusing an empty list here is what lets read_etcd call front() on the result.
  if (!v || !v->is(Kind::SEQUENCE) || v->items().empty()) refuse(message);
  std::vector<std::string> endpoints;
  std::string first_scheme;
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    const auto text = text_of(v->items()[i].get());
    if (!text) refuse(message);
    std::string url(utils::trim(*text));
    while (url.ends_with('/')) url.pop_back();
    const std::string scheme = check_endpoint(url, i);
    if (i == 0) first_scheme = scheme;
    if (scheme != first_scheme)
      refuse(fmt::format("Field '{}' must not mix http:// and https:// URLs.", field("endpoints")));
    if (std::find(endpoints.begin(), endpoints.end(), url) != endpoints.end())
      refuse(fmt::format("Field '{}' names '{}' twice.", field("endpoints"), url));
    endpoints.push_back(std::move(url));
  }
  return endpoints;
}

// A file the program will read: a regular file this process can open, and
// for a key, closed to every user but its owner.
void check_readable_file(const std::string& path, const std::string& name, bool private_key) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec. Running fstat on the
  // descriptor instead of the path means that the type and mode checked below belong to the file
  // that was opened.
  const utils::Fd fd(
      utils::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat info {};
  if (!fd.is_open() || ::fstat(fd.get(), &info) != 0)
    refuse(fmt::format("File '{}' of field '{}' cannot be read: {}.", path, name,
                       std::strerror(errno)));
  // A directory can also be opened read-only, so a successful open is not enough.
  if (!S_ISREG(info.st_mode))
    refuse(fmt::format("File '{}' of field '{}' is not a regular file.", path, name));
  // Any group or other bit counts: 0640 leaves 0040 after the mask and is refused, while 0600 and
  // 0400 leave 0.
  if (private_key && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    refuse(fmt::format(
        "Key file '{}' of field '{}' is open to other users (mode {:04o}); allow its owner only "
        "(chmod 600).",
        path, name, info.st_mode & 07777));
}

EtcdTlsConfig read_tls(const Node& section, bool https) {
  const Node* tls = present_value(section, "tls");
  if (!tls) return {};
  // Presence alone is refused over http, even for an empty mapping.
  if (!https)
    refuse(fmt::format("Field '{}' is only allowed with https:// endpoints.", field("tls")));
  if (!tls->is(Kind::MAPPING))
    refuse(fmt::format("Field '{}' must be an object/dictionary.", field("tls")));
  auto ca_file = read_text(*tls, "ca_file", field("tls.ca_file"));
  auto cert_file = read_text(*tls, "cert_file", field("tls.cert_file"));
  auto key_file = read_text(*tls, "key_file", field("tls.key_file"));
  // The comparison is true when exactly one of the two is set. It runs before the files are
  // opened, so a missing partner is reported first.
  if (cert_file.has_value() != key_file.has_value())
    refuse(fmt::format("Fields '{}' and '{}' must be given together.", field("tls.cert_file"),
                       field("tls.key_file")));
  if (ca_file) check_readable_file(*ca_file, field("tls.ca_file"), false);
  if (cert_file) check_readable_file(*cert_file, field("tls.cert_file"), false);
  if (key_file) check_readable_file(*key_file, field("tls.key_file"), true);
  return EtcdTlsConfig{std::move(ca_file), std::move(cert_file), std::move(key_file)};
}

std::optional<std::string> read_password(const Node& section, SecretSource source) {
  auto name = read_text(section, "password", field("password"));
  if (!name) return name;
  return parser::resolve_secret(*name, source, field("password"));
}

EtcdStoreConfig read_etcd(const Node& section, SecretSource source) {
  auto endpoints = read_endpoints(section);
  const bool https = endpoints.front().starts_with("https://");
  std::string prefix(DEFAULT_CHECKPOINT_STORE_KEY_PREFIX);
  if (const Node* v = present_value(section, "key_prefix")) {
    // Only emptiness is tested: a prefix of blanks passes, and blanks at either end stay.
    const auto text = text_of(v);
    if (!text || text->empty())
      refuse(fmt::format("Field '{}' must be a non-empty string.", field("key_prefix")));
    prefix = std::string(*text);  // taken as written: it is part of every key
  }
  const std::int64_t lease = parser::read_integer_field(
      present_value(section, "lease_seconds"),
      {fmt::format("Field '{}'", field("lease_seconds")), DEFAULT_CHECKPOINT_STORE_LEASE_SECONDS,
       MIN_CHECKPOINT_STORE_LEASE_SECONDS, MAX_CHECKPOINT_STORE_LEASE_SECONDS});
  auto tls = read_tls(section, https);
  auto username = read_text(section, "username", field("username"));
  auto password = read_password(section, source);
  if (username.has_value() != password.has_value())
    refuse(fmt::format("Fields '{}' and '{}' must be given together.", field("username"),
                       field("password")));
  return EtcdStoreConfig{std::move(endpoints), std::move(prefix),   lease,
                         std::move(tls),       std::move(username), std::move(password)};
}

}  // namespace

CheckpointStoreConfig parse(const Node& root, SecretSource secret_source) {
  const Node* section = present_value(root, CHECKPOINT_STORE);
  if (!section) return {};
  if (!section->is(Kind::MAPPING))
    refuse(fmt::format("Field \"{}\" has to be of type object/dictionary!", CHECKPOINT_STORE));
  // Stays in force when the section has no `kind`, so a section with `endpoints` but no `kind` is
  // refused below, not taken as etcd.
  CheckpointStoreKind kind = CheckpointStoreKind::FILES;
  if (const Node* v = present_value(*section, "kind")) {
    const auto text = text_of(v);
    // Text that is no known kind and a value that is not text both end as nullopt and share one
    // message.
    const auto known = text ? from_text<CheckpointStoreKind>(*text) : std::nullopt;
    if (!known)
      refuse(fmt::format("Invalid {}: {}. Expected one of: files, etcd.", field("kind"),
                         parser::raw_value_text(v)));
    kind = *known;
  }
  if (kind == CheckpointStoreKind::FILES) {
    // Etcd keys left under kind files are refused, not ignored, so a forgotten `kind: etcd` shows
    // at once. A key whose value is null counts as absent.
    for (std::string_view key :
         {"endpoints", "key_prefix", "lease_seconds", "tls", "username", "password"})
      if (present_value(*section, key))
        refuse(fmt::format("Field '{}' is only allowed with kind etcd.", field(key)));
    return {};
  }
  return CheckpointStoreConfig{kind, read_etcd(*section, secret_source)};
}

}  // namespace qls::config::checkpoint_store_config_parser
