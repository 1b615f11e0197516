/*
 * Turns one text member of a raw log record into a CEF severity. The endpoint type picks both the
 * member to read and the table to read it against; the trimmed text then goes through
 * severity_of_text, where a lookup that finds nothing ends in DEFAULT_CEF_SEVERITY. Records held
 * as a Value and records read in place share this path through a template and differ only in the
 * overloads of find_member and discriminator_text. cef_severity_of_member joins the path later,
 * for a caller that already has the member. Apart from the constant tables there is no shared
 * state.
 */
#include "siem/format/event_severity.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "siem/format/fast_trim.hpp"
#include "utils/text.hpp"

namespace qls::siem {
namespace {

using config::QuvelaEndpointTypeConfig;

// `event` holds a status word, not an event name, in the two status tables.
struct ExactSeverity {
  std::string_view event;
  int severity;
};

enum class PatternKind { suffix, prefix };

struct PatternSeverity {
  PatternKind kind;
  std::string_view pattern;
  int severity;
};

// Checked before the patterns, so an entry here can override one:
// "System.Billing.PhoneCredits.Add" gives 3, although the suffix ".Add" alone would give 4. Case
// matters.
constexpr std::array<ExactSeverity, 16> AUDIT_EXACT_SEVERITIES{{
    {"Administrator.Authentication.Fail", 6},
    {"User.DirectorySync.Fail", 6},
    {"System.Tenant.UpdateSettings", 5},
    {"System.Admin.SignInSettings.Update", 5},
    {"System.Data.Import.Users", 5},
    {"User.DirectorySync.Configuration.Delete", 5},
    {"System.Billing.Subscription.Cancel", 5},
    {"Administrator.Authentication.Bypass", 4},
    {"Administrator.Authentication.Cancel", 4},
    {"User.DirectorySync.Start", 4},
    {"User.DirectorySync.Connection.Create", 4},
    {"User.DirectorySync.Configuration.Create", 4},
    {"User.DirectorySync.Configuration.Update", 4},
    {"Administrator.Authentication.Success", 3},
    {"System.Billing.PhoneCredits.Add", 3},
    {"System.Billing.Subscription.Activate", 3},
}};

// Tried in this order; the first match decides.
constexpr std::array<PatternSeverity, 16> AUDIT_PATTERN_SEVERITIES{{
    {PatternKind::suffix, ".Delete", 5},
    {PatternKind::suffix, ".Password.Reset", 5},
    {PatternKind::suffix, ".Password.Update", 5},
    {PatternKind::suffix, ".Create", 4},
    {PatternKind::suffix, ".Update", 4},
    {PatternKind::suffix, ".Assign", 4},
    {PatternKind::suffix, ".Unassign", 4},
    {PatternKind::suffix, ".Remove", 4},
    {PatternKind::suffix, ".Add", 4},
    {PatternKind::suffix, ".MovedToTop", 4},
    {PatternKind::prefix, "System.Data.Export.", 4},
    {PatternKind::suffix, ".Complete", 3},
    {PatternKind::suffix, ".Sent", 3},
    {PatternKind::suffix, ".Made", 3},
    {PatternKind::prefix, "System.Billing.InvoiceDetails.", 3},
    {PatternKind::prefix, "System.Communication.", 3},
}};

// Only ".Delete" gives something other than the fallback of 4; the other rows spell out the same
// value.
constexpr std::array<PatternSeverity, 5> ACTIVITY_SUFFIX_SEVERITIES{{
    {PatternKind::suffix, ".Delete", 5},
    {PatternKind::suffix, ".Create", 4},
    {PatternKind::suffix, ".Update", 4},
    {PatternKind::suffix, ".Activate", 4},
    {PatternKind::suffix, ".Deactivate", 4},
}};

// Keys here and in the phone table must be lower case, because status_severity lowers the incoming
// text but not the table.
constexpr std::array<ExactSeverity, 3> AUTHENTICATION_STATUS_SEVERITIES{{
    {"granted", 3},
    {"bypassed", 4},
    {"denied", 6},
}};

constexpr std::array<ExactSeverity, 8> PHONE_STATUS_SEVERITIES{{
    {"success", 3},
    {"sent", 3},
    {"completed", 3},
    {"accepted", 3},
    {"delivered", 3},
    {"failed", 6},
    {"error", 6},
    {"denied", 6},
}};

// A trimmed string value, or empty when missing or not a string.
std::string_view discriminator_text(const utils::json::Value* value, std::string&) {
  // The unnamed string parameter only keeps the call the same as for the View overload, so that
  // one template serves both.
  if (value == nullptr || !value->is_string()) return {};
  return fast_trim(value->as_string());
}

// The same in place; a string with an escape is decoded into `scratch`.
std::string_view discriminator_text(const utils::json::View& value, std::string& scratch) {
  // The result may point into `scratch`, so the caller must keep that string alive and unchanged
  // while it uses the text.
  if (!value || !value.is_string()) return {};
  return fast_trim(value.string(scratch));
}

const utils::json::Value* find_member(const utils::json::Value& record, std::string_view name) {
  // A record that is not an object counts as one without the member: it gets the default severity,
  // not an error.
  return record.is_object() ? record.find(name) : nullptr;
}

utils::json::View find_member(const utils::json::View& record, std::string_view name) {
  return record.is_object() ? record.find(name) : utils::json::View();
}

[[noreturn]] void unsupported_type(QuvelaEndpointTypeConfig endpoint_type) {
  throw std::invalid_argument(
      fmt::format("Unsupported Quvela endpoint type for severity mapping: {}.",
                  config::to_text(endpoint_type)));
}

// The patterns carry their dots, so ".Add" matches whole name parts only: "Group.Add" matches,
// "Group.PreAdd" does not.
bool matches(const PatternSeverity& rule, std::string_view text) {
  return rule.kind == PatternKind::suffix ? text.ends_with(rule.pattern)
                                          : text.starts_with(rule.pattern);
}

// Array order settles overlaps: "User.Password.Update" meets ".Password.Update" before ".Update"
// and gives 5, not 4. Put a longer suffix ahead of a shorter one that it ends with.
template <std::size_t N>
int first_pattern(const std::array<PatternSeverity, N>& rules, std::string_view text) {
  for (const auto& rule : rules)
    if (matches(rule, text)) return rule.severity;
  return DEFAULT_CEF_SEVERITY;
}

// The pointer refers to the table, not to `text`, so it stays valid after a temporary text is
// gone.
template <std::size_t N>
const ExactSeverity* find_exact(const std::array<ExactSeverity, N>& table, std::string_view text) {
  for (const auto& entry : table)
    if (entry.event == text) return &entry;
  return nullptr;
}

// The table words are ASCII, so ASCII lower-casing compares the same as full
// case folding would.
template <std::size_t N>
int status_severity(const std::array<ExactSeverity, N>& table, std::string_view status) {
  // Works on a copy, as the view refers to the record's own bytes: "Granted" becomes "granted" and
  // gives 3.
  std::string lowered(status);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto* entry = find_exact(table, lowered);
  return entry != nullptr ? entry->severity : DEFAULT_CEF_SEVERITY;
}

// The severity of a discriminator text, already trimmed.
int severity_of_text(QuvelaEndpointTypeConfig endpoint_type, std::string_view text) {
  // Missing, non-text and blank members all arrive here as empty text.
  if (text.empty()) return DEFAULT_CEF_SEVERITY;
  switch (endpoint_type) {
    case QuvelaEndpointTypeConfig::AUDIT:
      if (const auto* exact = find_exact(AUDIT_EXACT_SEVERITIES, text)) return exact->severity;
      return first_pattern(AUDIT_PATTERN_SEVERITIES, text);
    case QuvelaEndpointTypeConfig::ACTIVITY:
      return first_pattern(ACTIVITY_SUFFIX_SEVERITIES, text);
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
      return status_severity(AUTHENTICATION_STATUS_SEVERITIES, text);
    case QuvelaEndpointTypeConfig::PHONE:
      return status_severity(PHONE_STATUS_SEVERITIES, text);
  }
  unsupported_type(endpoint_type);
}

template <class Record>
int record_cef_severity(QuvelaEndpointTypeConfig endpoint_type, const Record& record) {
  std::string scratch;
  // Naming the member comes first, so an unsupported endpoint type throws here even if the record
  // has no usable member.
  const auto name = cef_severity_member(endpoint_type);
  return severity_of_text(endpoint_type, discriminator_text(find_member(record, name), scratch));
}

}  // namespace

int map_record_cef_severity(QuvelaEndpointTypeConfig endpoint_type,
                            const utils::json::Value& record) {
  return record_cef_severity(endpoint_type, record);
}

int map_record_cef_severity(QuvelaEndpointTypeConfig endpoint_type,
                            const utils::json::View& record) {
  return record_cef_severity(endpoint_type, record);
}

std::string_view cef_severity_member(QuvelaEndpointTypeConfig endpoint_type) {
  switch (endpoint_type) {
    case QuvelaEndpointTypeConfig::AUDIT:
    case QuvelaEndpointTypeConfig::ACTIVITY:
      return "event";
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
    case QuvelaEndpointTypeConfig::PHONE:
      return "status";
  }
  unsupported_type(endpoint_type);
}

int cef_severity_of_member(QuvelaEndpointTypeConfig endpoint_type,
                           const utils::json::View& discriminator) {
  std::string scratch;
  return severity_of_text(endpoint_type, discriminator_text(discriminator, scratch));
}

}  // namespace qls::siem
