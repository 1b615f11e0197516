/*
 * Reads a target that is delivered over HTTP and returns it as a TargetConfig holding
 * HttpTargetSettings. read first refuses the keys that HTTP does not take, then finds the kind,
 * because the kind decides whether the URL may hold a query, whether a token is required and which
 * further keys are allowed. read_url runs before the TLS keys are looked at, since those need an
 * https URL. Keys of another kind are refused before their values are read, so the later reads can
 * run for each kind and fall back to defaults.
 */
#include "config/parser/http_target_parser.hpp"

#include <fmt/format.h>

#include <string_view>

#include "config/parser/host_rules.hpp"
#include "config/parser/raw_value.hpp"
#include "config/parser/secrets.hpp"
#include "config/parser/target_tls.hpp"
#include "config/parser/url_parts.hpp"
#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::config::http_target_parser {

namespace {

using parser::present_value;
using parser::raw_value_text;
using parser::text_of;
using utils::yaml::Kind;
using utils::yaml::Node;

// Carries the URL's checked form from read_url to read. A text with a query is the exception to
// the slash rule: it is only trimmed of blanks, so it may end in '/'.
struct Url {
  std::string text;  // without a trailing '/'
  std::string host;
  std::int64_t port;
  bool https;
};

// Five digits at most keep the value small enough not to overflow; 0 and 65536 are refused by the
// range test, while "08088" passes as 8088.
std::optional<std::int64_t> port_number(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

Url read_url(const Node& http, HttpTargetKind kind, const std::string& job_id) {
  const Node* v = present_value(http, "url");
  const auto given = text_of(v);
  const std::string url = given ? std::string(utils::trim(*given)) : std::string();
  if (url.empty())
    refuse(fmt::format("Field 'target.http.url' in sync job '{}' must be a non-empty string.",
                       job_id));
  // Prepared before the checks so that the messages below can show the URL without its user
  // information. A URL that cannot be split makes mask_user_info throw as well, hence the fallback
  // text.
  const std::string shown = [&] {
    try {
      return parser::mask_user_info(url);
    } catch (const std::invalid_argument&) {
      return std::string("(not a URL)");
    }
  }();
  parser::UrlParts parts;
  try {
    parts = parser::split_url(url);
  } catch (const std::invalid_argument&) {
    refuse(fmt::format("Field 'target.http.url' in sync job '{}' is not a valid URL: {}.", job_id,
                       shown));
  }
  if (parts.scheme != "http" && parts.scheme != "https")
    refuse(
        fmt::format("Invalid target.http.url scheme for job '{}': '{}'. Expected: http or https.",
                    job_id, parts.scheme));
  if (parts.has_user_info)
    refuse(fmt::format(
        "Field 'target.http.url' in sync job '{}' must not contain username or password.", job_id));
  // A missing host is not valid either, which is what allows *parts.host to be dereferenced in the
  // return statement.
  if (!parser::is_valid_host(parts.host))
    refuse(fmt::format("Field 'target.http.url' in sync job '{}' must name a valid host: {}.",
                       job_id, shown));
  // The scheme's usual port stands unless the URL names one: https without a port gives 443, https
  // with ":8088" gives 8088.
  std::int64_t port = parts.scheme == "https" ? 443 : 80;
  if (parts.port) {
    const auto number = port_number(*parts.port);
    if (!number)
      refuse(fmt::format("Invalid port in target.http.url for job '{}': {}.", job_id, shown));
    port = *number;
  }
  if (!parts.params.empty() || !parts.fragment.empty())
    refuse(fmt::format(
        "Field 'target.http.url' in sync job '{}' must not contain parameters or a fragment.",
        job_id));
  // Searches the text instead of testing parts.query, so a bare '?' with nothing after it counts
  // as a query too. A '?' inside a fragment cannot reach this line, as fragments are refused
  // above.
  const bool has_query = url.find('?') != std::string::npos;
  if (has_query && kind != HttpTargetKind::NDJSON)
    refuse(fmt::format(
        "Field 'target.http.url' in sync job '{}' may hold a query only with target.http.kind "
        "ndjson.",
        job_id));
  std::string text = url;
  if (!has_query)
    while (text.ends_with('/')) text.pop_back();
  return Url{std::move(text), *parts.host, port, parts.scheme == "https"};
}

std::optional<std::string> read_text(const Node& http, std::string_view key,
                                     const std::string& job_id) {
  const Node* v = present_value(http, key);
  if (!v) return std::nullopt;
  const auto text = text_of(v);
  if (!text || utils::trim(*text).empty())
    refuse(fmt::format("Field 'target.http.{}' in sync job '{}' must be a non-empty string.", key,
                       job_id));
  return std::string(utils::trim(*text));
}

// A key that only some kinds take.
void refuse_unless(bool allowed, const Node& http, std::string_view key, std::string_view kinds,
                   const std::string& job_id) {
  if (!allowed && present_value(http, key))
    refuse(fmt::format(
        "Field 'target.http.{}' in sync job '{}' is only allowed with target.http.kind {}.", key,
        job_id, kinds));
}

// An Elasticsearch index, alias or data stream name, checked for every
// endpoint type it may become: lower case, at most 255 bytes, none of the
// characters the names refuse, not "." or "..", not starting with -, _ or +.
void check_index_name(const std::string& index, const std::string& job_id) {
  // Each derived name is checked, not the configured text, so an index that becomes too long or
  // ill-formed for one endpoint type is refused at once. The message shows the derived name.
  for (const auto type : ALL_ENDPOINT_TYPES) {
    const std::string name = with_endpoint_type(index, type);
    // The emptiness test comes first because front() on an empty string is undefined. size()
    // counts bytes, so a non-ASCII letter in UTF-8 uses more than one of the 255.
    bool valid = !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
                 name.front() != '-' && name.front() != '_' && name.front() != '+';
    for (const char c : name) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for values below
      // 0x20. The cast keeps them out of that test, so non-ASCII UTF-8 letters are accepted.
      const auto b = static_cast<unsigned char>(c);
      if ((c >= 'A' && c <= 'Z') || b <= 0x20 || b == 0x7f ||
          std::string_view("\\/*?\"<>|,#:").find(c) != std::string_view::npos)
        valid = false;
    }
    if (!valid)
      refuse(fmt::format(
          "Field 'target.http.index' in sync job '{}' is not a valid Elasticsearch index name: "
          "'{}' (lower case, no blanks and none of \\ / * ? \" < > | , # :, not starting with -, "
          "_ or +).",
          job_id, name));
  }
}

// A Splunk index or metadata text: printable, without control characters.
void check_printable(const std::string& value, std::string_view key, const std::string& job_id) {
  // Tab and line feed are refused like other control characters; bytes from 0x80 up pass because
  // of the cast.
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      refuse(
          fmt::format("Field 'target.http.{}' in sync job '{}' must not hold control characters.",
                      key, job_id));
}

bool read_bool(const Node& http, std::string_view key, bool fallback, const std::string& job_id) {
  const Node* v = present_value(http, key);
  if (!v) return fallback;
  if (!v->is(Kind::BOOLEAN))
    refuse(fmt::format("Field 'target.http.{}' in sync job '{}' must be a boolean.", key, job_id));
  return v->as_bool();
}

std::int64_t read_integer(const Node& http, std::string_view key, std::int64_t fallback,
                          std::int64_t low, std::int64_t high, const std::string& job_id) {
  return parser::read_integer_field(
      present_value(http, key),
      {fmt::format("Field 'target.http.{}' in sync job '{}'", key, job_id), fallback, low, high});
}

template <typename E>
E read_choice(const Node& target, std::string_view key, E default_value,
              const std::string& job_id) {
  const Node* v = present_value(target, key);
  if (!v) return default_value;
  // Text that names no member and a value that is not text both fall through to the refusal.
  // refuse must not return, as no value is returned after it.
  if (const auto text = text_of(v))
    if (const auto member = from_text<E>(*text)) return *member;
  refuse(fmt::format("Invalid target {} for job '{}': {}.", key, job_id, raw_value_text(v)));
}

}  // namespace

TargetConfig read(const Node& target, const std::string& job_id, SecretSource secret_source) {
  for (const std::string_view key : {"hostname", "port"})
    if (present_value(target, key))
      refuse(fmt::format(
          "Field 'target.{}' is not allowed with protocol HTTP for job '{}': 'target.http.url' "
          "names the host and port.",
          key, job_id));
  for (const std::string_view key : {"framing", "tls"})
    if (present_value(target, key))
      refuse(fmt::format("Field 'target.{}' is not allowed with protocol HTTP for job '{}'.", key,
                         job_id));
  const auto format = read_choice(target, "format", TargetFormat::JSON, job_id);
  const auto envelope = read_choice(target, "envelope", TargetEnvelope::BARE, job_id);

  const Node* http = present_value(target, "http");
  if (!http || !http->is(Kind::MAPPING))
    refuse(fmt::format("Field 'target.http' is missing or invalid for job '{}'.", job_id));
  const Node* kind_value = present_value(*http, "kind");
  const auto kind_text = text_of(kind_value);
  const auto kind = kind_text ? from_text<HttpTargetKind>(*kind_text) : std::nullopt;
  if (!kind)
    refuse(fmt::format(
        "Invalid target.http.kind for job '{}': {}. Expected one of: splunk_hec, elasticsearch, "
        "ndjson.",
        job_id, raw_value_text(kind_value)));
  const bool hec = *kind == HttpTargetKind::SPLUNK_HEC;
  const bool elasticsearch = *kind == HttpTargetKind::ELASTICSEARCH;
  // The envelope was read before the kind was known, so its fit is checked here; ndjson is the one
  // kind that takes something other than bare.
  if (!(*kind == HttpTargetKind::NDJSON) && envelope != TargetEnvelope::BARE)
    refuse(fmt::format(
        "Field 'target.envelope' in sync job '{}' must be bare with target.http.kind {} (got: {}).",
        job_id, to_text(*kind), to_text(envelope)));
  Url url = read_url(*http, *kind, job_id);

  std::optional<std::string> token;
  if (const auto name = read_text(*http, "token", job_id))
    token = parser::resolve_secret(*name, secret_source, "target.http.token");
  // For the other kinds the token stays optional and nullopt is passed on.
  if (hec && !token)
    refuse(fmt::format(
        "Field 'target.http.token' is missing for job '{}': target.http.kind splunk_hec needs a "
        "HEC token.",
        job_id));

  // A `tls` mapping under plain http is refused instead of ignored. Without one, a default
  // TargetTlsConfig is used, for http and https alike.
  const Node* tls_keys = present_value(*http, "tls");
  if (tls_keys && !url.https)
    refuse(fmt::format(
        "Field 'target.http.tls' in sync job '{}' needs an https URL in 'target.http.url'.",
        job_id));
  TargetTlsConfig tls =
      tls_keys ? parser::read_tls_keys(*tls_keys, "target.http.tls", job_id) : TargetTlsConfig{};
  const auto max_request_bytes =
      read_integer(*http, "max_request_bytes", DEFAULT_HTTP_MAX_REQUEST_BYTES,
                   MIN_HTTP_MAX_REQUEST_BYTES, MAX_HTTP_MAX_REQUEST_BYTES, job_id);
  const auto request_timeout =
      read_integer(*http, "request_timeout_seconds", DEFAULT_HTTP_REQUEST_TIMEOUT_SECONDS, 1,
                   MAX_HTTP_TIMEOUT_SECONDS, job_id);

  refuse_unless(hec || elasticsearch, *http, "index", "splunk_hec or elasticsearch", job_id);
  // Once these keys are known to be absent for other kinds, the reads further down need no test of
  // the kind: they return their defaults.
  for (const std::string_view key :
       {"source", "sourcetype", "acknowledgement", "ack_timeout_seconds"})
    refuse_unless(hec, *http, key, "splunk_hec", job_id);
  std::optional<std::string> index = read_text(*http, "index", job_id);
  // The default index goes through the same check as a given one. For splunk_hec an absent index
  // stays nullopt.
  if (elasticsearch) {
    if (!index) index = std::string(DEFAULT_ELASTICSEARCH_INDEX);
    check_index_name(*index, job_id);
  } else if (index) {
    check_printable(*index, "index", job_id);
  }
  const std::string source =
      read_text(*http, "source", job_id).value_or(std::string(DEFAULT_HEC_SOURCE));
  const std::string sourcetype =
      read_text(*http, "sourcetype", job_id).value_or(std::string(DEFAULT_HEC_SOURCETYPE));
  check_printable(source, "source", job_id);
  check_printable(sourcetype, "sourcetype", job_id);
  const bool acknowledgement = read_bool(*http, "acknowledgement", false, job_id);
  const auto ack_timeout =
      read_integer(*http, "ack_timeout_seconds", DEFAULT_HEC_ACK_TIMEOUT_SECONDS, 1,
                   MAX_HTTP_TIMEOUT_SECONDS, job_id);

  // The values are positional, and neighbours such as source and sourcetype share a type, so a
  // swap would compile unnoticed. Of the Url, only its text is moved from; url.host and url.port
  // are still read below.
  HttpTargetSettings settings{
      *kind,           std::move(url.text), std::move(token), std::move(tls), max_request_bytes,
      request_timeout, std::move(index),    source,           sourcetype,     acknowledgement,
      ack_timeout};
  return TargetConfig{url.host, url.port, std::move(settings), format, envelope};
}

}  // namespace qls::config::http_target_parser
