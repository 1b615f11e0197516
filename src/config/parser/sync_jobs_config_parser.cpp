/*
 * Reads the sync_jobs list into job records and throws at the first value refused. Control runs
 * from parse to read_job for each mapping; the id is read before everything else because the later
 * messages name the job by it. Targets come from a single `target` or a `targets` list, and both
 * ways lead through read_target, which passes HTTP targets to their own reader and builds the
 * others here. The set of used ids is the one piece of state shared between jobs.
 */
#include "config/parser/sync_jobs_config_parser.hpp"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <string>

#include "config/parser/host_rules.hpp"
#include "config/parser/http_target_parser.hpp"
#include "config/parser/raw_value.hpp"
#include "config/parser/target_tls.hpp"
#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/text.hpp"

namespace qls::config::sync_jobs_config_parser {

namespace {

using parser::present_value;
using parser::raw_value_text;
using parser::text_of;
using utils::yaml::Kind;
using utils::yaml::Node;

// Used for the message only. parse_datetime reads the fields by hand, so a change here does not
// alter what is accepted.
constexpr std::string_view DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";

std::string read_job_id(const Node& entry, std::size_t index) {
  const Node* v = present_value(entry, "id");
  if (!v) refuse(fmt::format("Field 'id' is missing in sync_jobs[{}].", index));
  const auto text = text_of(v);
  // A value that is not text, such as the number 7, ends as an empty string just as blanks do, so
  // one check refuses both. Trimming also makes " a " and "a" the same id for the duplicate check.
  const std::string id = text ? std::string(utils::trim(*text)) : std::string();
  if (id.empty())
    refuse(fmt::format("Field 'id' in sync_jobs[{}] must be a non-empty string.", index));
  return id;
}

// Built from ALL_ENDPOINT_TYPES, so the message follows that table without a second list to
// maintain.
std::string expected_endpoint_types() {
  std::string out;
  for (auto type : ALL_ENDPOINT_TYPES) {
    if (!out.empty()) out += ", ";
    out += to_text(type);
  }
  return out;
}

std::vector<QuvelaEndpointsConfig> read_endpoints(const Node& entry, const std::string& job_id) {
  const Node* list = present_value(entry, "quvela_endpoints");
  if (!list || !list->is(Kind::SEQUENCE) || list->items().empty())
    refuse(fmt::format("Field 'quvela_endpoints' is missing or empty for job '{}'.", job_id));
  std::vector<QuvelaEndpointsConfig> endpoints;
  std::set<QuvelaEndpointTypeConfig> used;
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    const Node& item = *list->items()[i];
    if (!item.is(Kind::MAPPING))
      refuse(fmt::format("Invalid endpoint definition for job '{}' at index {}.", job_id, i));
    const Node* type_value = present_value(item, "type");
    const auto type_text = text_of(type_value);
    // The type is matched as written, without the trimming the filter gets. A value that is not
    // text gives no type and falls into the same refusal as an unknown name.
    const auto type = type_text ? from_text<QuvelaEndpointTypeConfig>(*type_text) : std::nullopt;
    if (!type)
      refuse(fmt::format("Invalid endpoint type for job '{}' at index {}: {}. Expected one of: {}.",
                         job_id, i, raw_value_text(type_value), expected_endpoint_types()));
    // Stays without a value when the key is missing or null. Blank text is refused below, so a
    // filter that is present is never an empty string.
    std::optional<std::string> filter;
    if (const Node* f = present_value(item, "filter")) {
      const auto text = text_of(f);
      if (!text)
        refuse(fmt::format("Field 'filter' in endpoint '{}' of sync job '{}' must be a string.",
                           to_text(*type), job_id));
      filter = std::string(utils::trim(*text));
      if (filter->empty())
        refuse(fmt::format("Field 'filter' in endpoint '{}' of sync job '{}' must not be empty.",
                           to_text(*type), job_id));
    }
    // insert reports false when the type is already in the set. The filter plays no part, so two
    // entries of one type are refused even if their filters differ.
    if (!used.insert(*type).second)
      refuse(fmt::format(
          "Duplicate endpoint type '{}' found for sync job '{}'. Endpoint types must be unique per "
          "sync job.",
          to_text(*type), job_id));
    // Reached only after all checks on the item, in file order, so the index in the messages above
    // is the item's place in the list, counted from 0.
    endpoints.push_back(QuvelaEndpointsConfig{*type, std::move(filter)});
  }
  return endpoints;
}

// The default applies only to a missing or null key; a wrong kind and an unknown name both reach
// the refusal at the end. That call must throw, since no return follows it.
template <typename E>
E read_choice(const Node& target, std::string_view key, E default_value, std::string_view what,
              const std::string& job_id) {
  const Node* v = present_value(target, key);
  if (!v) return default_value;
  if (const auto text = text_of(v))
    if (const auto member = from_text<E>(*text)) return *member;
  refuse(fmt::format("Invalid target {} for job '{}': {}.", what, job_id, raw_value_text(v)));
}

TargetTlsConfig read_tls(const Node& target, ServerProtocol protocol, const std::string& job_id) {
  const Node* tls = present_value(target, "tls");
  // Without the key the record is empty under every protocol. With it, any protocol but TLS is
  // refused, so protocol_settings loses nothing when it leaves the record out for TCP and RELP.
  if (!tls) return {};
  if (protocol != ServerProtocol::TLS)
    refuse(fmt::format("Field 'target.tls' in sync job '{}' is only allowed with protocol TLS.",
                       job_id));
  return parser::read_tls_keys(*tls, "target.tls", job_id);
}

// The settings record of the target's protocol, from the keys read for it.
TargetProtocolSettings protocol_settings(ServerProtocol protocol, TargetFraming framing,
                                         TargetTlsConfig tls) {
  // There is no default case, so compilers that warn about unhandled enum values point here when a
  // protocol is added. `framing` is dropped for RELP, where read_target has already refused a
  // configured one.
  switch (protocol) {
    case ServerProtocol::TCP:
      return TcpTargetSettings{framing};
    case ServerProtocol::TLS:
      return TlsTargetSettings{framing, std::move(tls)};
    case ServerProtocol::RELP:
    case ServerProtocol::HTTP:  // read by http_target_parser
      break;
  }
  return RelpTargetSettings{};
}

TargetConfig read_target(const Node* target, const std::string& job_id,
                         SecretSource secret_source) {
  // The null test serves the single `target`, which arrives as a null pointer when the key is
  // missing or null.
  if (!target || !target->is(Kind::MAPPING))
    refuse(fmt::format("Field 'target' is missing or invalid for job '{}'.", job_id));
  // An HTTP target names its host and port in its URL: its keys differ.
  if (text_of(present_value(*target, "protocol")) == "HTTP")
    return http_target_parser::read(*target, job_id, secret_source);

  const auto host_text = text_of(present_value(*target, "hostname"));
  const std::string hostname = host_text ? std::string(utils::trim(*host_text)) : std::string();
  if (hostname.empty())
    refuse(fmt::format("Field 'target.hostname' in sync job '{}' must be a non-empty string.",
                       job_id));
  // Runs on the trimmed name, the same text that is stored in the record below.
  parser::check_target_hostname(hostname, fmt::format("target.hostname for job '{}'", job_id));

  const Node* port_value = present_value(*target, "port");
  // This test has to come before read_integer_field: the port's rule has no default, and an absent
  // value there would raise std::logic_error instead of a configuration message.
  if (!port_value) refuse(fmt::format("Field 'target.port' is missing for job '{}'.", job_id));

  const Node* protocol_value = present_value(*target, "protocol");
  // Empty text, 0 and false count as a missing protocol here; only a value that is not empty goes
  // on to the "Invalid target protocol" message.
  if (parser::is_empty_value(protocol_value))
    refuse(fmt::format("Field 'target.protocol' is missing for job '{}'.", job_id));
  const auto protocol_text = text_of(protocol_value);
  const auto protocol = protocol_text ? from_text<ServerProtocol>(*protocol_text) : std::nullopt;
  if (!protocol)
    refuse(fmt::format("Invalid target protocol for job '{}': {}.", job_id,
                       raw_value_text(protocol_value)));

  const auto format = read_choice(*target, "format", TargetFormat::JSON, "format", job_id);
  const auto envelope = read_choice(*target, "envelope", TargetEnvelope::BARE, "envelope", job_id);
  // Text is accepted as well as a YAML integer: the quoted port "0514" is read as 514. Both 0 and
  // 65536 fall outside the range and are refused.
  const auto port = parser::read_integer_field(
      port_value,
      {fmt::format("Field 'target.port for job '{}''", job_id), std::nullopt, 1, 65535});
  // RELP frames each message itself; a framing choice there would be ignored.
  if (*protocol == ServerProtocol::RELP && present_value(*target, "framing"))
    refuse(fmt::format("Field 'target.framing' is not allowed with protocol RELP for job '{}'.",
                       job_id));
  // RFC 5425 frames TLS syslog by octet counting; plain TCP keeps line feeds.
  const auto framing = read_choice(
      *target, "framing",
      *protocol == ServerProtocol::TLS ? TargetFraming::OCTET_COUNTING : TargetFraming::LINE_FEED,
      "framing", job_id);
  // Called whatever the protocol is, so that a `tls` key on a target that cannot use it is refused
  // and not silently ignored.
  auto tls = read_tls(*target, *protocol, job_id);
  return TargetConfig{hostname, port, protocol_settings(*protocol, framing, std::move(tls)), format,
                      envelope};
}

// `target`, or every mapping of `targets` (refused with both or with an
// empty list; a fault in one item names it; no host and port twice).
std::vector<TargetConfig> read_targets(const Node& entry, const std::string& job_id,
                                       SecretSource secret_source) {
  const Node* list = present_value(entry, "targets");
  std::vector<TargetConfig> targets;
  // A `targets` key with a null value counts as absent and leads here too. A missing `target` is
  // passed on as null and refused by read_target, so the result never lacks a first element.
  if (!list) {
    targets.push_back(read_target(present_value(entry, "target"), job_id, secret_source));
    return targets;
  }
  if (present_value(entry, "target"))
    refuse(
        fmt::format("Fields 'target' and 'targets' of sync job '{}' exclude each other.", job_id));
  if (!list->is(Kind::SEQUENCE) || list->items().empty())
    refuse(fmt::format("Field 'targets' of sync job '{}' must be a non-empty list of targets.",
                       job_id));
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    // read_target's messages name the job but not the list item, so its refusal is caught and
    // thrown again with the index in front, as in targets[1]. Exceptions of other types pass
    // through unchanged.
    try {
      targets.push_back(read_target(list->items()[i].get(), job_id, secret_source));
    } catch (const exceptions::ConfigException& error) {
      refuse(fmt::format("Field 'targets[{}]' of sync job '{}': {}", i, job_id, error.what()));
    }
    // Compares the target just added with each one before it: once the third is in, `j` takes 0
    // and 1. Host and port must both match, so one host may appear with two ports, while a
    // different protocol does not make the pair distinct.
    for (std::size_t j = 0; j + 1 < targets.size(); ++j)
      if (targets[j].hostname == targets.back().hostname && targets[j].port == targets.back().port)
        refuse(fmt::format("Sync job '{}' names the target {}:{} twice in 'targets'.", job_id,
                           targets.back().hostname, targets.back().port));
  }
  return targets;
}

// Digits at `pos`: exactly `count` when `exact`, else one or two.
std::optional<unsigned> take_number(std::string_view t, std::size_t& pos, std::size_t count,
                                    bool exact) {
  // `pos` moves only on success. From "2024-3-7" with a count of 4 it takes 2024 and leaves `pos`
  // on the dash; the small counts used here also keep `value` far from overflow.
  std::size_t n = 0;
  unsigned value = 0;
  while (pos + n < t.size() && n < count && t[pos + n] >= '0' && t[pos + n] <= '9') {
    value = value * 10 + static_cast<unsigned>(t[pos + n] - '0');
    ++n;
  }
  if (n == 0 || (exact && n != count)) return std::nullopt;
  pos += n;
  return value;
}

// Steps past `c` only when it stands at `pos`; at the end of the text or on another character
// `pos` stays where it was.
bool take_char(std::string_view t, std::size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-M-D H:M:S" with one or two digits for all but the year, one or more
// white-space characters between date and time, nothing around it.
std::optional<utils::NaiveDateTime> parse_datetime(std::string_view t) {
  // Each step takes its part at `pos` and moves it on. For "2024-3-7 8:05:09" it stands at 8 after
  // the day, at 9 after the blank and at 16, the end, after the seconds.
  std::size_t pos = 0;
  const auto year = take_number(t, pos, 4, true);
  if (!year || !take_char(t, pos, '-')) return std::nullopt;
  const auto month = take_number(t, pos, 2, false);
  if (!month || !take_char(t, pos, '-')) return std::nullopt;
  const auto day = take_number(t, pos, 2, false);
  if (!day) return std::nullopt;
  const std::size_t blanks_start = pos;
  while (pos < t.size()) {
    // White space may take several bytes, so a whole code point is decoded from a copy of the
    // position. `pos` follows only if it was a blank, which leaves the first other character for
    // the hour.
    std::size_t next = pos;
    if (!utils::is_trim_space(utils::next_code_point(t, next))) break;
    pos = next;
  }
  // Without this test "2024-03-0712:00:00" would pass, because the day stops after two digits and
  // the hour would begin right behind it.
  if (pos == blanks_start) return std::nullopt;
  const auto hour = take_number(t, pos, 2, false);
  if (!hour || !take_char(t, pos, ':')) return std::nullopt;
  const auto minute = take_number(t, pos, 2, false);
  if (!minute || !take_char(t, pos, ':')) return std::nullopt;
  const auto second = take_number(t, pos, 2, false);
  if (!second || pos != t.size()) return std::nullopt;
  // The steps above check digits and separators only. Values such as month 13 are left to
  // from_fields, whose std::invalid_argument becomes an empty result, so the caller reports them
  // with the format message.
  try {
    return utils::NaiveDateTime::from_fields(static_cast<int>(*year), *month, *day, *hour, *minute,
                                             *second);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<utils::NaiveDateTime> read_from_datetime(const Node& entry,
                                                       const std::string& job_id) {
  const Node* v = present_value(entry, "from_datetime");
  if (!v) return std::nullopt;
  const std::string subject = fmt::format("Field 'from_datetime' in sync job '{}'", job_id);
  // A node of kind DATE or DATETIME is not TEXT and is refused below: the value must arrive as a
  // string, in quotes where the YAML reader would otherwise take it for a timestamp.
  const auto text = text_of(v);
  const auto value = text ? parse_datetime(*text) : std::nullopt;
  if (!value)
    refuse(fmt::format("{} must be a string in the format \"{}\".", subject, DATETIME_FORMAT));
  // Both sides are local times without a zone. A value equal to the current time is accepted.
  if (*value > utils::NaiveDateTime::local_now())
    refuse(
        fmt::format("{} cannot be set to a future date (got: {}).", subject, value->to_string()));
  return value;
}

// An absent account stays without a value, whereas a blank or non-text one is refused. The name is
// not looked up among the configured accounts here.
std::optional<std::string> read_account(const Node& entry, const std::string& job_id) {
  const Node* v = present_value(entry, "account");
  if (!v) return std::nullopt;
  const auto text = text_of(v);
  const std::string name = text ? std::string(utils::trim(*text)) : std::string();
  if (name.empty())
    refuse(fmt::format("Field 'account' in sync job '{}' must be a non-empty string.", job_id));
  return name;
}

bool read_checkpoint_enabled(const Node& entry, const std::string& job_id) {
  const Node* v = present_value(entry, "checkpoint_enabled");
  if (!v) return DEFAULT_SYNC_JOB_CHECKPOINT_ENABLED;
  // No conversion takes place, unlike for integer fields: the text "true" and the number 1 are
  // both refused.
  if (!v->is(Kind::BOOLEAN))
    refuse(fmt::format("Field 'checkpoint_enabled' in sync job '{}' must be a boolean.", job_id));
  return v->as_bool();
}

SyncJobsConfig read_job(const Node& entry, std::size_t index, std::set<std::string>& used_ids,
                        SecretSource secret_source) {
  std::string id = read_job_id(entry, index);
  // The id is recorded before the rest of the job is read, and `used_ids` belongs to parse, so the
  // check spans all jobs of the file.
  if (!used_ids.insert(id).second)
    refuse(fmt::format("Duplicate sync job id '{}' found in sync_jobs[{}]. Job ids must be unique.",
                       id, index));
  auto endpoints = read_endpoints(entry, id);
  std::vector<TargetConfig> targets = read_targets(entry, id, secret_source);
  // read_targets returns at least one target or throws, so front() is valid. The first becomes the
  // job's main target and the rest are moved to `more_targets`: three targets leave two there, a
  // single one leaves none.
  TargetConfig target = std::move(targets.front());
  std::vector<TargetConfig> more_targets(std::make_move_iterator(targets.begin() + 1),
                                         std::make_move_iterator(targets.end()));
  // An absent key returns the default before any bound is compared, so the limits here apply to
  // configured values only and the default constant has to lie within them itself.
  const auto interval = parser::read_integer_field(
      present_value(entry, "interval"),
      {fmt::format("Field 'interval' in sync job '{}'", id), DEFAULT_SYNC_JOB_INTERVAL,
       MIN_SYNC_JOB_INTERVAL, MAX_SYNC_JOB_INTERVAL});
  const auto per_page = parser::read_integer_field(
      present_value(entry, "per_page"),
      {fmt::format("Field 'per_page' in sync job '{}'", id), DEFAULT_SYNC_JOB_PER_PAGE,
       MIN_SYNC_JOB_PER_PAGE, MAX_SYNC_JOB_PER_PAGE});
  auto from_datetime = read_from_datetime(entry, id);
  const bool checkpoint_enabled = read_checkpoint_enabled(entry, id);
  auto account = read_account(entry, id);
  // The values are matched to members by position, so their order must follow the struct. `id` is
  // moved only now because the readers above still need it for their messages.
  return SyncJobsConfig{
      std::move(id), std::move(endpoints), std::move(target),       interval,          per_page,
      from_datetime, checkpoint_enabled,   std::move(more_targets), std::move(account)};
}

}  // namespace

std::vector<SyncJobsConfig> parse(const Node& root, SecretSource secret_source) {
  // A missing, null, empty or wrongly typed section gets one and the same message, so a
  // configuration without any job is refused.
  const Node* section = present_value(root, SYNC_JOBS);
  if (!section || !section->is(Kind::SEQUENCE) || section->items().empty())
    refuse("Section 'sync_jobs' is missing or empty in the configuration file!");
  std::vector<SyncJobsConfig> jobs;
  std::set<std::string> used_ids;
  for (std::size_t i = 0; i < section->items().size(); ++i) {
    const Node& entry = *section->items()[i];
    if (!entry.is(Kind::MAPPING))
      refuse(fmt::format(
          "Invalid entry in 'sync_jobs' at index {}. Each item must be a configuration object.",
          i));
    jobs.push_back(read_job(entry, i, used_ids, secret_source));
  }
  return jobs;
}

}  // namespace qls::config::sync_jobs_config_parser
