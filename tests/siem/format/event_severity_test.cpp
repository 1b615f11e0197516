/*
 * Runs a table of endpoint types and records through map_record_cef_severity and compares the
 * number returned. In the table 3 goes with success or routine events, 5 with deletions and
 * sensitive updates, and 6 with denials and failures, while 4 is the result for values that match
 * no rule. A separate test covers an endpoint type outside the enum, which throws instead of
 * getting a default.
 */
#include "siem/format/event_severity.hpp"

#include <gtest/gtest.h>

#include "utils/json_value.hpp"

namespace qls::siem {
namespace {

using config::QuvelaEndpointTypeConfig;
using utils::json::Object;
using utils::json::Value;

struct SeverityCase {
  QuvelaEndpointTypeConfig type;
  Value record;
  int expected;
};

// Builds a record with a single member, so the result can depend on that member alone. Nested
// calls put it one level down.
Value with(const char* name, Value value) { return Value(Object{{name, std::move(value)}}); }

TEST(EventSeverityTest, TablesRulesAndDefaults) {
  using T = QuvelaEndpointTypeConfig;
  // Event names are trimmed but matched by letter case: " User.Delete " gives 5 and "user.delete"
  // gives 4. The same event can differ by type, as System.Billing.Subscription.Activate is 3 for
  // audit and 4 for activity. A number, a blank, an event nested under details or a name placed in
  // the wrong member falls back to 4 without an error.
  const std::vector<SeverityCase> cases = {
      // audit: exact table first, then ordered pattern rules
      {T::AUDIT, with("event", " User.Delete "), 5},
      {T::AUDIT, with("event", "user.delete"), 4},
      {T::AUDIT, with("event", "Administrator.Authentication.Success"), 3},
      {T::AUDIT, with("event", "Administrator.Authentication.Fail"), 6},
      {T::AUDIT, with("event", "Administrator.Authentication.Timeout"), 4},
      {T::AUDIT, with("event", "System.Billing.Subscription.Activate"), 3},
      {T::AUDIT, with("event", "System.Billing.PhoneCredits.Add"), 3},
      {T::AUDIT, with("event", "System.Admin.SignInSettings.Update"), 5},
      {T::AUDIT, with("event", "User.Password.Update"), 5},
      {T::AUDIT, with("event", "System.Data.Export.Delete"), 5},
      {T::AUDIT, with("event", "System.Data.Export.Complete"), 4},
      {T::AUDIT, with("event", "System.Communication.Update"), 4},
      {T::AUDIT, with("event", "System.Communication.Email"), 3},
      {T::AUDIT, with("event", "System.Billing.InvoiceDetails.View"), 3},
      {T::AUDIT, with("event", "Sms.Sent"), 3},
      {T::AUDIT, with("event", "Group.MovedToTop"), 4},
      {T::AUDIT, with("event", 5), 4},
      {T::AUDIT, with("event", "   "), 4},
      {T::AUDIT, Value(Object{{"details", with("event", "User.Delete")}}), 4},
      // activity: suffixes only
      {T::ACTIVITY, with("event", "System.Billing.Subscription.Activate"), 4},
      {T::ACTIVITY, with("event", "Group.Deactivate"), 4},
      {T::ACTIVITY, with("event", "Group.Delete"), 5},
      {T::ACTIVITY, with("activity", "Group.Delete"), 4},
      // authentication and phone: status, letter case ignored
      {T::AUTHENTICATION, with("status", "DENIED"), 6},
      {T::AUTHENTICATION, with("status", " Denied "), 6},
      {T::AUTHENTICATION, with("status", "denied"), 6},
      {T::AUTHENTICATION, with("status", "Granted"), 3},
      {T::AUTHENTICATION, with("status", "bypassed"), 4},
      {T::AUTHENTICATION, with("status", 6), 4},
      {T::PHONE, with("status", "Delivered"), 3},
      {T::PHONE, with("status", "FAILED"), 6},
      {T::PHONE, with("status", "timeout"), 4},
      {T::PHONE, Value(Object{}), 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_record_cef_severity(c.type, c.record), c.expected)
        << config::to_text(c.type) << " " << utils::json::write(c.record);
}

TEST(EventSeverityTest, UnknownEndpointTypeIsRefused) {
  // FAIL is reached only when the call returns normally, so a silent default for an unknown type
  // would not pass. The value 99 has no name, which leaves the gap before the full stop in the
  // message.
  try {
    map_record_cef_severity(static_cast<QuvelaEndpointTypeConfig>(99), Value(Object{}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported Quvela endpoint type for severity mapping: .");
  }
}

}  // namespace
}  // namespace qls::siem
