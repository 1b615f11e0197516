// The configuration records: the typed, validated result of reading the
// configuration file once. Only the loader and the section parsers build
// them; everything else reads them. Fields are const: records never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/enums.hpp"
#include "utils/naive_datetime.hpp"

namespace qls::config {

// Root section keys.
inline constexpr std::string_view LOG = "log";
inline constexpr std::string_view GLOBAL = "global";
inline constexpr std::string_view QUVELA = "quvela";
inline constexpr std::string_view QUVELA_ACCOUNTS = "quvela_accounts";
inline constexpr std::string_view SYNC_JOBS = "sync_jobs";
inline constexpr std::string_view METRICS = "metrics";
inline constexpr std::string_view CHECKPOINT_STORE = "checkpoint_store";

inline constexpr bool DEFAULT_LOG_DEBUG = false;
inline constexpr std::int64_t DEFAULT_LOG_FILES_COUNT = 7;
inline constexpr bool DEFAULT_SYSLOG_ENABLED = false;
inline constexpr std::int64_t DEFAULT_SYNC_JOB_INTERVAL = 60;
inline constexpr std::int64_t MIN_SYNC_JOB_INTERVAL = 60;
// Largest `interval` in seconds (100 years of 365 days): far below what the
// program's clocks and timers can represent, so a wait never overflows.
inline constexpr std::int64_t MAX_SYNC_JOB_INTERVAL = 3'153'600'000;
inline constexpr std::int64_t DEFAULT_SYNC_JOB_PER_PAGE = 100;
inline constexpr std::int64_t MIN_SYNC_JOB_PER_PAGE = 15;
inline constexpr std::int64_t MAX_SYNC_JOB_PER_PAGE = 1000;
inline constexpr bool DEFAULT_SYNC_JOB_CHECKPOINT_ENABLED = true;
// Memory, in MiB, that every job's pages may take together from their fetch
// until they are delivered (`global.page_memory_budget_mib`).
inline constexpr std::int64_t DEFAULT_PAGE_MEMORY_BUDGET_MIB = 64;
inline constexpr std::int64_t MIN_PAGE_MEMORY_BUDGET_MIB = 1;
inline constexpr std::int64_t MAX_PAGE_MEMORY_BUDGET_MIB = 1'048'576;  // 1 TiB

struct LogConfig {
  const bool debug = DEFAULT_LOG_DEBUG;
  const std::int64_t log_files_count = DEFAULT_LOG_FILES_COUNT;  // >= 1
  const bool syslog_enabled = DEFAULT_SYSLOG_ENABLED;
  // The log file's and standard error's lines (the syslog messages stay text).
  const LogFormat format = LogFormat::TEXT;

  bool operator==(const LogConfig&) const = default;
};

struct GlobalConfig {
  const SecretSource secret_source = SecretSource::PLAIN;
  // Trimmed "host:port" or http(s) URL; absent means direct connections.
  const std::optional<std::string> proxy_url;
  const std::int64_t page_memory_budget_mib = DEFAULT_PAGE_MEMORY_BUDGET_MIB;

  bool operator==(const GlobalConfig&) const = default;
};

struct QuvelaConfig {
  const std::string api_server;  // https URL without trailing '/'
  const std::string system_token;
  const std::string secret_key;
  // PEM bundle trusted for the Admin API (and a TLS proxy) in place of the
  // system's CA store; trimmed, names a readable file when present.
  const std::optional<std::string> ca_file = std::nullopt;

  bool operator==(const QuvelaConfig&) const = default;
};

// A named Admin API account of `quvela_accounts`: the keys of the quvela
// section under a name that jobs give as their `account`.
struct QuvelaAccountConfig {
  const std::string name;  // unique, non-empty, trimmed
  const QuvelaConfig quvela;

  bool operator==(const QuvelaAccountConfig&) const = default;
};

struct QuvelaEndpointsConfig {
  const QuvelaEndpointTypeConfig type;
  const std::optional<std::string> filter;  // trimmed, non-empty when present

  bool operator==(const QuvelaEndpointsConfig&) const = default;
};

// `target.tls`: how a TLS target's certificate is checked and how this
// program proves itself. The peer's certificate is always verified.
struct TargetTlsConfig {
  // PEM file of the certificates to trust; absent: the system's trust store.
  const std::optional<std::string> ca_file;
  // PEM client certificate (chain) and its unencrypted private key, for
  // receivers that require mutual TLS; both or neither. The key file is
  // readable by its owner only.
  const std::optional<std::string> cert_file;
  const std::optional<std::string> key_file;
  // The name sent as SNI and checked against the certificate (its subject
  // alternative names first); absent: the target's hostname.
  const std::optional<std::string> server_name;

  bool operator==(const TargetTlsConfig&) const = default;
};

// A target's settings of its own protocol: one record per protocol, the
// alternative held by a target being the one of its protocol.
struct TcpTargetSettings {
  static constexpr ServerProtocol PROTOCOL = ServerProtocol::TCP;
  const TargetFraming framing = TargetFraming::LINE_FEED;

  bool operator==(const TcpTargetSettings&) const = default;
};
struct TlsTargetSettings {
  static constexpr ServerProtocol PROTOCOL = ServerProtocol::TLS;
  const TargetFraming framing = TargetFraming::OCTET_COUNTING;  // RFC 5425's framing
  const TargetTlsConfig tls = {};

  bool operator==(const TlsTargetSettings&) const = default;
};
// RELP frames each message itself: nothing to choose.
struct RelpTargetSettings {
  static constexpr ServerProtocol PROTOCOL = ServerProtocol::RELP;

  bool operator==(const RelpTargetSettings&) const = default;
};
// `target.http`: the ingestion API of an HTTP target and how to reach it.
// The URL names the host and port (the target's hostname and port are taken
// from it); the token is the secret itself, read through secret_source.
inline constexpr std::int64_t DEFAULT_HTTP_MAX_REQUEST_BYTES = 1'048'576;
inline constexpr std::int64_t MIN_HTTP_MAX_REQUEST_BYTES = 1024;
inline constexpr std::int64_t MAX_HTTP_MAX_REQUEST_BYTES = 64 << 20;
inline constexpr std::int64_t DEFAULT_HTTP_REQUEST_TIMEOUT_SECONDS = 30;
inline constexpr std::int64_t DEFAULT_HEC_ACK_TIMEOUT_SECONDS = 60;
inline constexpr std::int64_t MAX_HTTP_TIMEOUT_SECONDS = 3600;
inline constexpr std::string_view DEFAULT_HEC_SOURCE = "quvela-log-sync";
inline constexpr std::string_view DEFAULT_HEC_SOURCETYPE = "quvela:{endpoint_type}";
inline constexpr std::string_view DEFAULT_ELASTICSEARCH_INDEX = "quvela-{endpoint_type}";
// The text that `index` and `sourcetype` replace with the endpoint type.
inline constexpr std::string_view ENDPOINT_TYPE_PLACEHOLDER = "{endpoint_type}";

struct HttpTargetSettings {
  static constexpr ServerProtocol PROTOCOL = ServerProtocol::HTTP;
  const HttpTargetKind kind;
  // http or https; scheme, host, optional port, optional path prefix (no
  // trailing '/'), and for ndjson an optional query.
  const std::string url;
  const std::optional<std::string> token;  // required for splunk_hec
  const TargetTlsConfig tls = {};          // https only
  // A batch goes as requests of at most this many body bytes, in order (a
  // single record larger than that as a request of its own).
  const std::int64_t max_request_bytes = DEFAULT_HTTP_MAX_REQUEST_BYTES;
  const std::int64_t request_timeout_seconds = DEFAULT_HTTP_REQUEST_TIMEOUT_SECONDS;
  // splunk_hec: the event index (absent: the token's default) or
  // elasticsearch: the index, alias or data stream; both may hold
  // "{endpoint_type}".
  const std::optional<std::string> index;
  // splunk_hec only.
  const std::string source = std::string(DEFAULT_HEC_SOURCE);
  const std::string sourcetype = std::string(DEFAULT_HEC_SOURCETYPE);
  const bool acknowledgement = false;
  const std::int64_t ack_timeout_seconds = DEFAULT_HEC_ACK_TIMEOUT_SECONDS;

  bool operator==(const HttpTargetSettings&) const = default;
};

using TargetProtocolSettings =
    std::variant<TcpTargetSettings, TlsTargetSettings, RelpTargetSettings, HttpTargetSettings>;

// `text` with every "{endpoint_type}" replaced by the type's name.
inline std::string with_endpoint_type(std::string_view text,
                                      QuvelaEndpointTypeConfig endpoint_type) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(ENDPOINT_TYPE_PLACEHOLDER, at);
    out += text.substr(at, next - at);
    if (next == std::string_view::npos) return out;
    out += to_text(endpoint_type);
    at = next + ENDPOINT_TYPE_PLACEHOLDER.size();
  }
}

struct TargetConfig {
  const std::string hostname;
  const std::int64_t port;  // 1..65535
  // Which protocol, and that protocol's own settings.
  const TargetProtocolSettings settings;
  const TargetFormat format = TargetFormat::JSON;
  const TargetEnvelope envelope = TargetEnvelope::BARE;

  // The protocol whose settings the target holds.
  ServerProtocol protocol() const noexcept {
    return std::visit([](const auto& s) { return s.PROTOCOL; }, settings);
  }
  // The settings of protocol S, or null when the target speaks another one.
  template <class S>
  const S* settings_of() const noexcept {
    return std::get_if<S>(&settings);
  }

  bool operator==(const TargetConfig&) const = default;
};

struct SyncJobsConfig {
  const std::string id;
  const std::vector<QuvelaEndpointsConfig> quvela_endpoints;  // non-empty, no type twice
  const TargetConfig target;
  // Seconds; at least 60. Parsers refuse values too large for the program's
  // time arithmetic, so waiting `interval` seconds never overflows.
  const std::int64_t interval = DEFAULT_SYNC_JOB_INTERVAL;
  const std::int64_t per_page = DEFAULT_SYNC_JOB_PER_PAGE;  // 15..1000
  const std::optional<utils::NaiveDateTime> from_datetime;
  const bool checkpoint_enabled = DEFAULT_SYNC_JOB_CHECKPOINT_ENABLED;
  // `targets:` after its first (which is `target`): every batch goes to each
  // of them too; no two name the same host and port. Empty for `target:`.
  const std::vector<TargetConfig> more_targets = {};
  // The name of the quvela_accounts entry the job reads; absent: the quvela
  // section.
  const std::optional<std::string> account = std::nullopt;

  // `target`, then `more_targets`, in configuration order.
  std::vector<const TargetConfig*> all_targets() const {
    std::vector<const TargetConfig*> all{&target};
    for (const auto& t : more_targets) all.push_back(&t);
    return all;
  }

  bool operator==(const SyncJobsConfig&) const = default;
};

// Where the metrics and health server listens: a literal address.
struct MetricsConfig {
  const std::string address;  // IPv4 or IPv6 text, without brackets
  const std::uint16_t port;   // 1..65535

  bool operator==(const MetricsConfig&) const = default;
};

// Where the checkpoints of a fleet live: etcd, reached through these client
// URLs, with every key under `key_prefix`; each job held by one instance at
// a time under a lease of `lease_seconds`.
inline constexpr std::string_view DEFAULT_CHECKPOINT_STORE_KEY_PREFIX = "quvela-log-sync/";
inline constexpr std::int64_t DEFAULT_CHECKPOINT_STORE_LEASE_SECONDS = 10;
inline constexpr std::int64_t MIN_CHECKPOINT_STORE_LEASE_SECONDS = 3;
inline constexpr std::int64_t MAX_CHECKPOINT_STORE_LEASE_SECONDS = 300;

struct EtcdTlsConfig {
  // PEM file of the certificates to trust; absent: the system's roots.
  const std::optional<std::string> ca_file;
  // PEM client certificate and its unencrypted key (readable by its owner
  // only); both or neither.
  const std::optional<std::string> cert_file;
  const std::optional<std::string> key_file;

  bool operator==(const EtcdTlsConfig&) const = default;
};

struct EtcdStoreConfig {
  // "http://host:port" or "https://host:port", all of one scheme; at least one.
  const std::vector<std::string> endpoints;
  const std::string key_prefix = std::string(DEFAULT_CHECKPOINT_STORE_KEY_PREFIX);
  const std::int64_t lease_seconds = DEFAULT_CHECKPOINT_STORE_LEASE_SECONDS;  // 3..300
  const EtcdTlsConfig tls = {};  // only with https endpoints
  // etcd authentication: both or neither; the password itself (read from
  // the environment with secret_source env), never written anywhere.
  const std::optional<std::string> username = std::nullopt;
  const std::optional<std::string> password = std::nullopt;

  bool operator==(const EtcdStoreConfig&) const = default;
};

// `checkpoint_store`: absent (kind files) keeps the checkpoints directory
// and the local lock files.
struct CheckpointStoreConfig {
  const CheckpointStoreKind kind = CheckpointStoreKind::FILES;
  const std::optional<EtcdStoreConfig> etcd = std::nullopt;  // set for kind etcd

  bool operator==(const CheckpointStoreConfig&) const = default;
};

struct Config {
  const LogConfig log;
  const GlobalConfig global_config;
  // The default account; absent only when every job names an account.
  const std::optional<QuvelaConfig> quvela;
  const std::vector<SyncJobsConfig> sync_jobs;  // never empty, file order
  // Absent: no metrics server (the default).
  const std::optional<MetricsConfig> metrics = std::nullopt;
  const CheckpointStoreConfig checkpoint_store = {};
  // Named accounts, file order; every job's `account` names one of them.
  const std::vector<QuvelaAccountConfig> quvela_accounts = {};

  // The account a job reads: its named account, else the quvela section.
  // Throws std::out_of_range for a job the configuration cannot serve (never
  // for a parsed configuration's own jobs).
  const QuvelaConfig& account_of(const SyncJobsConfig& job) const;
  // The account's name as log lines and metrics show it; empty for the
  // quvela section.
  static std::string_view account_name(const SyncJobsConfig& job) noexcept {
    return job.account ? std::string_view(*job.account) : std::string_view();
  }

  bool operator==(const Config&) const = default;
};

// What a reload (SIGHUP) does with each part of a configuration: the jobs
// (sync_jobs, and quvela and global for every job) apply at each job's next
// safe point; the parts below keep their start-up value until the next start,
// and a reload that changes one says so ("Configuration reload keeps the
// running <name> until the next start.").
struct KeptUntilRestart {
  std::string_view name;
  bool (*changed)(const Config& running, const Config& loaded);
};
inline constexpr KeptUntilRestart KEPT_UNTIL_RESTART[] = {
    {"log section", [](const Config& a, const Config& b) { return !(a.log == b.log); }},
    {"metrics section", [](const Config& a, const Config& b) { return !(a.metrics == b.metrics); }},
    {"global.page_memory_budget_mib",
     [](const Config& a, const Config& b) {
       return a.global_config.page_memory_budget_mib != b.global_config.page_memory_budget_mib;
     }},
    {"checkpoint_store section",
     [](const Config& a, const Config& b) { return !(a.checkpoint_store == b.checkpoint_store); }},
};

}  // namespace qls::config
