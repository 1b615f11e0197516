/*
 * Reads a target's TLS mapping into file paths and a server name, and checks that the named files
 * can be used before a record is returned. The texts are checked first, then the pairing of
 * certificate and key, then the server name, and only after that is the file system touched, so a
 * fault in the configuration text is reported ahead of an unreadable file. The files' contents are
 * not examined.
 */
#include "config/parser/target_tls.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace qls::config::parser {

namespace {

using utils::yaml::Kind;
using utils::yaml::Node;

// A file the program will read: it must be a regular file this process can
// open for reading. A key file must also be closed to every user but its
// owner (group and other bits all clear), like ssh's private keys.
void check_readable_file(const std::string& path, std::string_view field, const std::string& job_id,
                         bool private_key) {
  const utils::Fd fd(
      utils::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  // The descriptor is queried instead of the path, so kind and mode belong to the very file that
  // was opened, even if the path is replaced meanwhile.
  struct stat info {};
  if (!fd.is_open() || ::fstat(fd.get(), &info) != 0)
    refuse(fmt::format("File '{}' of field '{}' in sync job '{}' cannot be read: {}.", path, field,
                       job_id, std::strerror(errno)));
  if (!S_ISREG(info.st_mode))
    refuse(fmt::format("File '{}' of field '{}' in sync job '{}' is not a regular file.", path,
                       field, job_id));
  // Mode 0600 or 0400 passes; 0640 leaves the group's read bit set under the mask and is refused.
  if (private_key && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    refuse(fmt::format(
        "Key file '{}' of field '{}' in sync job '{}' is open to other users (mode {:04o}); "
        "allow its owner only (chmod 600).",
        path, field, job_id, info.st_mode & 07777));
}

std::optional<std::string> read_tls_text(const Node& tls, std::string_view field,
                                         std::string_view key, const std::string& job_id) {
  const Node* v = present_value(tls, key);
  if (!v) return std::nullopt;
  const auto text = text_of(v);
  if (!text || utils::trim(*text).empty())
    refuse(fmt::format("Field '{}.{}' in sync job '{}' must be a non-empty string.", field, key,
                       job_id));
  // Returned untrimmed, because blanks at the edges may belong to a file's name; trimming only
  // decides whether the text is blank.
  return std::string(*text);
}

}  // namespace

TargetTlsConfig read_tls_keys(const Node& tls, std::string_view field, const std::string& job_id) {
  if (!tls.is(Kind::MAPPING))
    refuse(fmt::format("Field '{}' in sync job '{}' must be an object/dictionary.", field, job_id));
  auto ca_file = read_tls_text(tls, field, "ca_file", job_id);
  auto cert_file = read_tls_text(tls, field, "cert_file", job_id);
  auto key_file = read_tls_text(tls, field, "key_file", job_id);
  auto server_name = read_tls_text(tls, field, "server_name", job_id);
  // The two differ only when exactly one is given; both or neither is accepted.
  if (cert_file.has_value() != key_file.has_value())
    refuse(fmt::format(
        "Fields '{0}.cert_file' and '{0}.key_file' in sync job '{1}' must be given together.",
        field, job_id));
  if (server_name) {
    // The server name, unlike the paths, is stored trimmed and must pass the same check as a
    // target's hostname.
    server_name = std::string(utils::trim(*server_name));
    check_target_hostname(*server_name, fmt::format("{}.server_name for job '{}'", field, job_id));
  }
  if (ca_file) check_readable_file(*ca_file, fmt::format("{}.ca_file", field), job_id, false);
  if (cert_file) check_readable_file(*cert_file, fmt::format("{}.cert_file", field), job_id, false);
  // Only the key is held to the owner-only rule; the CA and certificate files may be readable by
  // others.
  if (key_file) check_readable_file(*key_file, fmt::format("{}.key_file", field), job_id, true);
  return TargetTlsConfig{std::move(ca_file), std::move(cert_file), std::move(key_file),
                         std::move(server_name)};
}

}  // namespace qls::config::parser
