// The configuration's enumerations. Each member has a fixed text value, which
// is what messages, logs, file keys and API paths write; lookup by text is
// exact and case-sensitive.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qls::config {

enum class SecretSource { PLAIN, ENV };
enum class QuvelaEndpointTypeConfig { ACTIVITY, AUDIT, AUTHENTICATION, PHONE };
// The target's transport: plain TCP, TCP with TLS (RFC 5425), RELP
// (rsyslog's reliable event logging protocol, each message acknowledged), or
// HTTP(S) requests to a SIEM's ingestion API.
enum class ServerProtocol { TCP, TLS, RELP, HTTP };
// The ingestion API an HTTP target speaks: Splunk's HTTP Event Collector,
// Elasticsearch's (or OpenSearch's) bulk API, or NDJSON to any endpoint.
enum class HttpTargetKind { SPLUNK_HEC, ELASTICSEARCH, NDJSON };
enum class TargetFormat { JSON, CEF };
enum class TargetEnvelope { RFC5424, PARTIAL_SYSLOG, BARE };
// How messages are delimited on a stream: a line feed after each, or the
// message's length in bytes and a space before each (octet counting).
enum class TargetFraming { LINE_FEED, OCTET_COUNTING };
// Where job checkpoints (and the jobs' exclusive holds) live: files in the
// checkpoints directory with local locks, or etcd shared by a fleet.
enum class CheckpointStoreKind { FILES, ETCD };
// How the program's own log lines are written: the text lines, or one JSON
// object per line (`log.format`).
enum class LogFormat { TEXT, JSON };

// Every endpoint type in declaration (and alphabetical) order.
inline constexpr std::array<QuvelaEndpointTypeConfig, 4> ALL_ENDPOINT_TYPES = {
    QuvelaEndpointTypeConfig::ACTIVITY, QuvelaEndpointTypeConfig::AUDIT,
    QuvelaEndpointTypeConfig::AUTHENTICATION, QuvelaEndpointTypeConfig::PHONE};

constexpr std::string_view to_text(SecretSource v) noexcept {
  return v == SecretSource::PLAIN ? "plain" : "env";
}
constexpr std::string_view to_text(QuvelaEndpointTypeConfig v) noexcept {
  switch (v) {
    case QuvelaEndpointTypeConfig::ACTIVITY:
      return "activity";
    case QuvelaEndpointTypeConfig::AUDIT:
      return "audit";
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
      return "authentication";
    case QuvelaEndpointTypeConfig::PHONE:
      return "phone";
  }
  return "";
}
constexpr std::string_view to_text(ServerProtocol v) noexcept {
  switch (v) {
    case ServerProtocol::TCP:
      return "TCP";
    case ServerProtocol::TLS:
      return "TLS";
    case ServerProtocol::RELP:
      return "RELP";
    case ServerProtocol::HTTP:
      return "HTTP";
  }
  return "";
}
constexpr std::string_view to_text(HttpTargetKind v) noexcept {
  switch (v) {
    case HttpTargetKind::SPLUNK_HEC:
      return "splunk_hec";
    case HttpTargetKind::ELASTICSEARCH:
      return "elasticsearch";
    case HttpTargetKind::NDJSON:
      return "ndjson";
  }
  return "";
}
constexpr std::string_view to_text(TargetFormat v) noexcept {
  return v == TargetFormat::JSON ? "json" : "cef";
}
constexpr std::string_view to_text(TargetEnvelope v) noexcept {
  switch (v) {
    case TargetEnvelope::RFC5424:
      return "rfc5424";
    case TargetEnvelope::PARTIAL_SYSLOG:
      return "partial_syslog";
    case TargetEnvelope::BARE:
      return "bare";
  }
  return "";
}

constexpr std::string_view to_text(TargetFraming v) noexcept {
  return v == TargetFraming::LINE_FEED ? "line_feed" : "octet_counting";
}

constexpr std::string_view to_text(CheckpointStoreKind v) noexcept {
  return v == CheckpointStoreKind::FILES ? "files" : "etcd";
}

constexpr std::string_view to_text(LogFormat v) noexcept {
  return v == LogFormat::TEXT ? "text" : "json";
}

// Lookup by exact text value; absent when no member matches.
template <typename E>
std::optional<E> from_text(std::string_view text) noexcept;

template <>
inline std::optional<SecretSource> from_text<SecretSource>(std::string_view t) noexcept {
  if (t == "plain") return SecretSource::PLAIN;
  if (t == "env") return SecretSource::ENV;
  return std::nullopt;
}
template <>
inline std::optional<QuvelaEndpointTypeConfig> from_text<QuvelaEndpointTypeConfig>(
    std::string_view t) noexcept {
  for (auto v : ALL_ENDPOINT_TYPES)
    if (to_text(v) == t) return v;
  return std::nullopt;
}
template <>
inline std::optional<ServerProtocol> from_text<ServerProtocol>(std::string_view t) noexcept {
  if (t == "TCP") return ServerProtocol::TCP;
  if (t == "TLS") return ServerProtocol::TLS;
  if (t == "RELP") return ServerProtocol::RELP;
  if (t == "HTTP") return ServerProtocol::HTTP;
  return std::nullopt;
}
template <>
inline std::optional<HttpTargetKind> from_text<HttpTargetKind>(std::string_view t) noexcept {
  for (auto v : {HttpTargetKind::SPLUNK_HEC, HttpTargetKind::ELASTICSEARCH, HttpTargetKind::NDJSON})
    if (to_text(v) == t) return v;
  return std::nullopt;
}
template <>
inline std::optional<TargetFormat> from_text<TargetFormat>(std::string_view t) noexcept {
  if (t == "json") return TargetFormat::JSON;
  if (t == "cef") return TargetFormat::CEF;
  return std::nullopt;
}
template <>
inline std::optional<TargetEnvelope> from_text<TargetEnvelope>(std::string_view t) noexcept {
  if (t == "rfc5424") return TargetEnvelope::RFC5424;
  if (t == "partial_syslog") return TargetEnvelope::PARTIAL_SYSLOG;
  if (t == "bare") return TargetEnvelope::BARE;
  return std::nullopt;
}

template <>
inline std::optional<TargetFraming> from_text<TargetFraming>(std::string_view t) noexcept {
  if (t == "line_feed") return TargetFraming::LINE_FEED;
  if (t == "octet_counting") return TargetFraming::OCTET_COUNTING;
  return std::nullopt;
}

template <>
inline std::optional<CheckpointStoreKind> from_text<CheckpointStoreKind>(
    std::string_view t) noexcept {
  if (t == "files") return CheckpointStoreKind::FILES;
  if (t == "etcd") return CheckpointStoreKind::ETCD;
  return std::nullopt;
}

template <>
inline std::optional<LogFormat> from_text<LogFormat>(std::string_view t) noexcept {
  if (t == "text") return LogFormat::TEXT;
  if (t == "json") return LogFormat::JSON;
  return std::nullopt;
}

}  // namespace qls::config
