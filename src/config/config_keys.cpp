/*
 * Holds the configuration's schema as constant tables and walks them to check or list keys. Each
 * section names its permitted keys and links to the sections nested under them, up to one root
 * section. The search for unknown keys follows a document and the tables side by side, while the
 * key listing follows the tables alone. The placeholder search ignores the tables and visits the
 * whole document. The walks share one way of building paths, so their results read alike.
 */
#include "config/config_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "config/model/config.hpp"
#include "config/parser/raw_value.hpp"

namespace qls::config {

namespace {

using utils::yaml::Kind;
using utils::yaml::Node;

// One mapping of the configuration: its keys, and which of them hold a
// mapping or a sequence of mappings that has keys of its own.
struct Section {
  // The spans only view the arrays they are built from, so those need static storage, as the
  // constants below have.
  std::span<const std::string_view> keys;
  struct Child {
    std::string_view key;
    // A pointer, so that one section can serve in several places, as TLS_SECTION does for a target
    // and for its http mapping.
    const Section* section;
    bool sequence;  // a sequence whose items are mappings of `section`
  };
  // A child's key must also be in `keys`: collect reports a name missing there before it looks at
  // the children, and list_keys reaches children only through `keys`.
  std::span<const Child> children;
};

// The array sizes must match their lists. Too many names do not compile, but too few leave empty
// names at the end, and an empty key would then count as known.
constexpr std::array<std::string_view, 4> LOG_KEYS = {"debug", "log_files_count", "syslog_enabled",
                                                      "format"};
constexpr std::array<std::string_view, 3> GLOBAL_KEYS = {"secret_source", "proxy_url",
                                                         "page_memory_budget_mib"};
constexpr std::array<std::string_view, 4> QUVELA_KEYS = {"api_server", "system_token", "secret_key",
                                                         "ca_file"};
constexpr std::array<std::string_view, 2> ENDPOINT_KEYS = {"type", "filter"};
constexpr std::array<std::string_view, 8> TARGET_KEYS = {
    "hostname", "port", "protocol", "format", "envelope", "framing", "tls", "http"};
constexpr std::array<std::string_view, 11> HTTP_KEYS = {"kind",
                                                        "url",
                                                        "token",
                                                        "tls",
                                                        "max_request_bytes",
                                                        "request_timeout_seconds",
                                                        "index",
                                                        "source",
                                                        "sourcetype",
                                                        "acknowledgement",
                                                        "ack_timeout_seconds"};
constexpr std::array<std::string_view, 4> TLS_KEYS = {"ca_file", "cert_file", "key_file",
                                                      "server_name"};
constexpr std::array<std::string_view, 9> JOB_KEYS = {
    "id",       "quvela_endpoints", "target",        "targets",
    "interval", "per_page",         "from_datetime", "checkpoint_enabled",
    "account"};
constexpr std::array<std::string_view, 5> ACCOUNT_KEYS = {"name", "api_server", "system_token",
                                                          "secret_key", "ca_file"};
constexpr std::array<std::string_view, 1> METRICS_KEYS = {"listen"};
constexpr std::array<std::string_view, 7> CHECKPOINT_STORE_KEYS = {
    "kind", "endpoints", "key_prefix", "lease_seconds", "tls", "username", "password"};
constexpr std::array<std::string_view, 3> ETCD_TLS_KEYS = {"ca_file", "cert_file", "key_file"};
constexpr std::array<std::string_view, 7> ROOT_KEYS = {
    LOG, GLOBAL, QUVELA, QUVELA_ACCOUNTS, SYNC_JOBS, METRICS, CHECKPOINT_STORE};

// Sections are defined from the innermost outwards, because a child entry takes the address of a
// section declared before it.
constexpr Section LOG_SECTION{LOG_KEYS, {}};
constexpr Section GLOBAL_SECTION{GLOBAL_KEYS, {}};
constexpr Section QUVELA_SECTION{QUVELA_KEYS, {}};
constexpr Section ACCOUNT_SECTION{ACCOUNT_KEYS, {}};
constexpr Section ENDPOINT_SECTION{ENDPOINT_KEYS, {}};
constexpr Section TLS_SECTION{TLS_KEYS, {}};
constexpr std::array<Section::Child, 1> HTTP_CHILDREN = {{{"tls", &TLS_SECTION, false}}};
constexpr Section HTTP_SECTION{HTTP_KEYS, HTTP_CHILDREN};
constexpr std::array<Section::Child, 2> TARGET_CHILDREN = {
    {{"tls", &TLS_SECTION, false}, {"http", &HTTP_SECTION, false}}};
constexpr Section TARGET_SECTION{TARGET_KEYS, TARGET_CHILDREN};
constexpr Section METRICS_SECTION{METRICS_KEYS, {}};
// Separate from TLS_SECTION because it has no server_name: that key is known under a target's tls
// but reported under checkpoint_store.tls.
constexpr Section ETCD_TLS_SECTION{ETCD_TLS_KEYS, {}};
constexpr std::array<Section::Child, 1> CHECKPOINT_STORE_CHILDREN = {
    {{"tls", &ETCD_TLS_SECTION, false}}};
constexpr Section CHECKPOINT_STORE_SECTION{CHECKPOINT_STORE_KEYS, CHECKPOINT_STORE_CHILDREN};
// `target` and `targets` share one section and differ only in the sequence flag, so a new target
// key is accepted in both forms.
constexpr std::array<Section::Child, 3> JOB_CHILDREN = {{
    {"quvela_endpoints", &ENDPOINT_SECTION, true},
    {"target", &TARGET_SECTION, false},
    {"targets", &TARGET_SECTION, true},
}};
constexpr Section JOB_SECTION{JOB_KEYS, JOB_CHILDREN};
constexpr std::array<Section::Child, 7> ROOT_CHILDREN = {{
    {LOG, &LOG_SECTION, false},
    {GLOBAL, &GLOBAL_SECTION, false},
    {QUVELA, &QUVELA_SECTION, false},
    {QUVELA_ACCOUNTS, &ACCOUNT_SECTION, true},
    {SYNC_JOBS, &JOB_SECTION, true},
    {METRICS, &METRICS_SECTION, false},
    {CHECKPOINT_STORE, &CHECKPOINT_STORE_SECTION, false},
}};
constexpr Section ROOT_SECTION{ROOT_KEYS, ROOT_CHILDREN};

std::string join_path(const std::string& prefix, std::string_view key) {
  // The empty prefix stands for the root, giving "log" and not ".log"; the next level gives
  // "log.debug".
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

// Appends unknown keys to `unknown` in document order, going down only where the tables and the
// document agree on the kind of value. For a misspelt `prot` in the first job's target, the prefix
// grows from "" to "sync_jobs[0]" to "sync_jobs[0].target", and "sync_jobs[0].target.prot" is
// added.
void collect(const Node& mapping, const Section& section, const std::string& prefix,
             std::vector<std::string>& unknown) {
  for (const auto& [key, value] : mapping.entries()) {
    if (!key->is(Kind::TEXT)) {
      unknown.push_back(join_path(prefix, parser::raw_value_text(key.get())));
      continue;
    }
    const std::string_view name = key->scalar_text();
    if (std::find(section.keys.begin(), section.keys.end(), name) == section.keys.end()) {
      unknown.push_back(join_path(prefix, name));
      // An unknown key is reported once; the keys inside its value are not, as there is no section
      // to compare them with.
      continue;
    }
    for (const auto& child : section.children) {
      if (child.key != name) continue;
      const std::string path = join_path(prefix, name);
      if (!child.sequence) {
        if (value->is(Kind::MAPPING)) collect(*value, *child.section, path, unknown);
      } else if (value->is(Kind::SEQUENCE)) {
        const auto& items = value->items();
        // The index counts skipped items too, so a path gives the item's real position in the
        // sequence.
        for (std::size_t i = 0; i < items.size(); ++i)
          if (items[i]->is(Kind::MAPPING))
            collect(*items[i], *child.section, fmt::format("{}[{}]", path, i), unknown);
      }
    }
  }
}

// Adds each key before those nested under it. Recursion ends only because no section contains
// itself; a cycle in the tables would never finish here.
void list_keys(const Section& section, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto key : section.keys) {
    const std::string path = join_path(prefix, key);
    out.push_back(path);
    for (const auto& child : section.children)
      if (child.key == key) list_keys(*child.section, child.sequence ? path + "[]" : path, out);
  }
}

// Tries each '<' in turn and looks for the nearest bracket after it. In "<<name>" the first '<'
// meets another '<' and fails, then the second meets '>' and succeeds. "<>" fails for being empty
// and "<5>" for not starting with a letter, while "<a>" is enough.
bool holds_placeholder(std::string_view text) {
  for (std::size_t open = text.find('<'); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    const std::size_t close = text.find_first_of("<>", open + 1);
    if (close != std::string_view::npos && text[close] == '>' && close > open + 1 &&
        std::isalpha(static_cast<unsigned char>(text[open + 1])))
      return true;
  }
  return false;
}

// Works without the section tables, so a placeholder under an unknown key is found as well. Keys
// themselves are not searched, only values.
void collect_placeholders(const Node& node, const std::string& path,
                          std::vector<Placeholder>& out) {
  if (node.is(Kind::TEXT)) {
    if (holds_placeholder(node.scalar_text())) out.push_back({path, node.scalar_text()});
  } else if (node.is(Kind::MAPPING)) {
    for (const auto& [key, value] : node.entries())
      if (key->is(Kind::TEXT))
        collect_placeholders(*value, join_path(path, key->scalar_text()), out);
  } else if (node.is(Kind::SEQUENCE)) {
    const auto& items = node.items();
    for (std::size_t i = 0; i < items.size(); ++i)
      collect_placeholders(*items[i], fmt::format("{}[{}]", path, i), out);
  }
}

}  // namespace

std::vector<Placeholder> find_config_placeholders(const Node& root) {
  std::vector<Placeholder> out;
  collect_placeholders(root, "", out);
  return out;
}

std::vector<std::string> known_config_keys() {
  std::vector<std::string> keys;
  list_keys(ROOT_SECTION, "", keys);
  return keys;
}

std::vector<std::string> find_unknown_config_keys(const Node& root) {
  std::vector<std::string> unknown;
  // A root that is not a mapping has no keys to compare, so the result is empty.
  if (root.is(Kind::MAPPING)) collect(root, ROOT_SECTION, "", unknown);
  return unknown;
}

}  // namespace qls::config
