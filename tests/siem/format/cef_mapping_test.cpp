/*
 * Pins the exact CEF text that raw records of four endpoint types turn into. The helpers parse a
 * JSON literal, map it with map_cef_event and write the event with a default CefSerializer, so a
 * mismatch can come from the mapping or from the serializer. Whole lines are compared where the
 * header matters, and only the extension text where it does not. The event time is also sent
 * through CefPayloadFormatter, which has to give the same text. The last test covers input that
 * the mapping refuses by throwing.
 */
#include "siem/format/cef_mapping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/format/cef_serializer.hpp"
#include "siem/format/payload_formatter.hpp"

namespace qls::siem {
namespace {

using config::QuvelaEndpointTypeConfig;
using T = QuvelaEndpointTypeConfig;
using utils::json::Value;

// A default-built serializer supplies the "Quvela|Quvela Admin API|-" header fields seen in the
// expected lines. The parser used here accepts NaN, which lets cases below feed non-finite numbers
// to the mapping.
std::string cef(T type, std::string_view record_json) {
  return CefSerializer().serialize(map_cef_event(type, utils::json::parse(record_json)));
}

// The extension text alone (after the seventh unescaped '|').
std::string extensions(T type, std::string_view record_json) {
  const auto text = cef(type, record_json);
  std::size_t pos = 0;
  // "CEF:1" and the six header fields after it each end in a bar, so the extensions start just
  // past the seventh.
  for (int bars = 0; bars < 7; ++bars) {
    // A bar with a backslash before it belongs to a header value and is skipped, so it does not
    // count as a field end.
    pos = text.find('|', pos);
    while (pos > 0 && text[pos - 1] == '\\') pos = text.find('|', pos + 1);
    // Steps past the bar just found; otherwise the next search would find the same one again.
    ++pos;
  }
  return text.substr(pos);
}

// Extensions come out in the mapping's own order, not the record's. Nested values become compact
// JSON with sorted keys: location arrives as ip, country and leaves as country, ip. The rt value
// is the UTC second 1714566645 followed by the milliseconds 250.
TEST(CefMappingTest, AuditExample) {
  EXPECT_EQ(
      cef(T::AUDIT,
          R"({"id":"e-9","createdAt":"2024-05-01T12:30:45.250Z","event":"User.Delete","activity":"User deleted","actor":{"id":"adm-1","type":"administrator","name":"Ops Admin"},"affected":"user-5","location":[{"ip":"198.51.100.7","country":"PL"}],"details":{"reason":"cleanup","count":2}})"),
      R"(CEF:1|Quvela|Quvela Admin API|-|User.Delete|User deleted|5|externalId=e-9 rt=1714566645250 cat=quvela.audit act=User.Delete suser=Ops Admin src=198.51.100.7 suid=adm-1 cs2=administrator cs2Label=actorType cs4=user-5 cs4Label=affected cs5=[{"country":"PL","ip":"198.51.100.7"}] cs5Label=location cs6={"count":2,"reason":"cleanup"} cs6Label=details)");
}

// The class id joins context, method and status with dots, and the name joins the same three with
// spaces. A createdAt without a zone is read as UTC, so 08:00:00 gives 1714550400000. The credits
// arrive as the string "2" and leave as the number field cn1.
TEST(CefMappingTest, PhoneExample) {
  EXPECT_EQ(
      cef(T::PHONE,
          R"({"id":"p-3","createdAt":"2024-05-01 08:00:00","context":"login","method":"sms","status":"delivered","number":"+1 555 0100","user":{"id":"u-1","username":"op2","status":"active"},"credits":"2"})"),
      "CEF:1|Quvela|Quvela Admin API|-|phone.login.sms.delivered|Quvela phone login sms "
      "delivered|3|"
      "externalId=p-3 rt=1714550400000 cat=quvela.phone act=delivered suser=op2 suid=u-1 cs1=login "
      "cs1Label=context cs2=sms cs2Label=method cs3=+1 555 0100 cs3Label=phoneNumber cs6=active "
      "cs6Label=userStatus cn1=2 cn1Label=credits");
}

// With nothing to read, cat is the one extension left and the severity is 4. Authentication and
// phone put "unknown" in place of each missing header part, while audit and activity fall back to
// the type's name and a fixed phrase, so neither the class id nor the name is ever blank here.
TEST(CefMappingTest, EmptyRecordOfEachType) {
  EXPECT_EQ(cef(T::AUDIT, "{}"),
            "CEF:1|Quvela|Quvela Admin API|-|audit|Quvela audit event|4|cat=quvela.audit");
  EXPECT_EQ(cef(T::ACTIVITY, "{}"),
            "CEF:1|Quvela|Quvela Admin API|-|activity|Quvela activity event|4|cat=quvela.activity");
  EXPECT_EQ(
      cef(T::AUTHENTICATION, "{}"),
      "CEF:1|Quvela|Quvela Admin API|-|authentication.unknown|Quvela authentication unknown|4|"
      "cat=quvela.authentication");
  EXPECT_EQ(cef(T::PHONE, "{}"),
            "CEF:1|Quvela|Quvela Admin API|-|phone.unknown.unknown.unknown|"
            "Quvela phone unknown unknown unknown|4|cat=quvela.phone");
}

// Event and activity stand in for each other in the header: an activity alone also becomes the
// class id, and an event alone also becomes the name. The act extension has no such fallback, so
// {"activity":"Did it"} yields none. "Granted" keeps its letter case in the text although the
// severity lookup ignores case.
TEST(CefMappingTest, HeaderFallbacks) {
  EXPECT_EQ(cef(T::ACTIVITY, R"({"activity":"Did it"})"),
            "CEF:1|Quvela|Quvela Admin API|-|Did it|Did it|4|cat=quvela.activity");
  EXPECT_EQ(cef(T::AUDIT, R"({"event":"X.Create"})"),
            "CEF:1|Quvela|Quvela Admin API|-|X.Create|X.Create|4|cat=quvela.audit act=X.Create");
  EXPECT_EQ(
      cef(T::AUTHENTICATION, R"({"status":"Granted"})"),
      "CEF:1|Quvela|Quvela Admin API|-|authentication.Granted|Quvela authentication Granted|3|"
      "cat=quvela.authentication act=Granted");
}

TEST(CefMappingTest, ExtensionRules) {
  // For an audit actor, suser takes the email, then the name, then the id, passing over blanks.
  // The actor type decides where the id also goes: "application" fills flexString1, while
  // "Administrator" with a capital fills neither that nor suid. In a location array src is the
  // first ip found, past the number 1 and the entry with only a country. Details win over changes
  // unless null, so an empty object {} still hides the changes.
  const std::vector<std::tuple<T, const char*, const char*>> cases = {
      {T::AUDIT, R"({"id":42})", "externalId=42 cat=quvela.audit"},
      {T::AUDIT, R"({"id":"  "})", "cat=quvela.audit"},
      {T::AUDIT, R"({"id":1.5e16,"createdAt":"nope"})", "externalId=1.5e+16 cat=quvela.audit"},
      {T::AUDIT, R"({"id":true})", "externalId=True cat=quvela.audit"},
      {T::AUDIT, R"({"id":NaN})", "externalId=nan cat=quvela.audit"},
      {T::AUDIT, R"({"id":{"a":1}})", "cat=quvela.audit"},
      {T::AUDIT, R"({"actor":{"email":" ","name":"Op"}})", "cat=quvela.audit suser=Op"},
      {T::AUDIT, R"({"actor":[{"id":"x","type":"administrator"}]})", "cat=quvela.audit"},
      {T::AUDIT, R"({"actor":{"id":"a1","type":"Administrator"}})",
       "cat=quvela.audit suser=a1 cs2=Administrator cs2Label=actorType"},
      {T::AUDIT, R"({"actor":{"id":"a1","type":" application "}})",
       "cat=quvela.audit suser=a1 flexString1=a1 flexString1Label=applicationId cs2=application "
       "cs2Label=actorType"},
      {T::AUDIT, R"({"actor":{"type":"application","role":"Owner"}})",
       "cat=quvela.audit cs2=application cs2Label=actorType cs3=Owner cs3Label=actorRole"},
      {T::AUDIT, R"({"location":{"ip":" 203.0.113.9 "}})",
       R"(cat=quvela.audit src=203.0.113.9 cs5={"ip":" 203.0.113.9 "} cs5Label=location)"},
      {T::AUDIT, R"({"location":[1,{"country":"PL"},{"ip":"192.0.2.1"}]})",
       R"(cat=quvela.audit src=192.0.2.1 cs5=[1,{"country":"PL"},{"ip":"192.0.2.1"}] cs5Label=location)"},
      {T::AUDIT, R"({"location":[]})", "cat=quvela.audit"},
      {T::AUDIT, R"({"location":"Warsaw"})", "cat=quvela.audit"},
      {T::AUDIT, R"({"details":null,"changes":["a"]})",
       R"(cat=quvela.audit cs6=["a"] cs6Label=changes)"},
      {T::AUDIT, R"({"details":{},"changes":["a"]})", "cat=quvela.audit cs6={} cs6Label=details"},
      {T::AUDIT, R"({"details":{"b":{"d":1,"c":"\u00e9"},"a":[2,1]}})",
       "cat=quvela.audit cs6={\"a\":[2,1],\"b\":{\"c\":\"\xC3\xA9\",\"d\":1}} cs6Label=details"},
      {T::ACTIVITY, R"({"changes":"  x "})", "cat=quvela.activity cs6=x cs6Label=changes"},
      {T::ACTIVITY, R"({"actor":{"id":"7","type":"user","role":"r"},"source":"web"})",
       "cat=quvela.activity suser=7 suid=7 cs2=user cs2Label=actorType cs3=r cs3Label=actorRole "
       "cs4=web cs4Label=source"},
      {T::AUDIT, R"({"createdAt":"2024-05-01T12:30:45.999999Z"})",
       "rt=1714566645999 cat=quvela.audit"},
      {T::AUTHENTICATION,
       R"({"status":"granted","user":{"loginUsed":"l","id":"u"},"device":{"location":{"ip":"192.0.2.5"},"userAgent":"UA","osName":"Linux","browser":"Fx"},"application":{"url":"https://x","id":"app","name":"N","type":"web"},"method":"push","step":"primary"})",
       "cat=quvela.authentication act=granted suser=l suid=u src=192.0.2.5 request=https://x "
       "requestClientApplication=UA flexString1=app flexString1Label=applicationId cs1=push "
       "cs1Label=method cs2=primary cs2Label=step cs3=N cs3Label=applicationName cs4=web "
       "cs4Label=applicationType cs5=Linux cs5Label=osName cs6=Fx cs6Label=browser"},
      {T::PHONE, R"({"user":{"name":"n"},"application":{"id":"a","name":"N","type":"t"}})",
       "cat=quvela.phone suser=n flexString1=a flexString1Label=applicationId cs4=N "
       "cs4Label=applicationName cs5=t cs5Label=applicationType"},
      {T::PHONE, R"({"credits":NaN})", "cat=quvela.phone"},
  };
  for (const auto& [type, record, expected] : cases)
    EXPECT_EQ(extensions(type, record), expected) << record;
}

// rt on both paths; taken in order, as the line writer reuses the digits of
// the previous record's second.
TEST(CefMappingTest, EventTimeInMilliseconds) {
  // The first two share a second, so .007 must keep its zeros after the reused digits: 1714566645
  // then 007. Second 0 must print 999 and not 0999. Before 1970 the value is negative, and half a
  // second before the epoch is -500. The first time comes again at the end, to show that nothing
  // is left over from the negative one.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2024-05-01T12:30:45.250Z", "1714566645250"}, {"2024-05-01T12:30:45.007Z", "1714566645007"},
      {"2024-05-01T12:30:46Z", "1714566646000"},     {"1970-01-01T00:00:01.005Z", "1005"},
      {"1970-01-01T00:00:00.999Z", "999"},           {"1970-01-01T00:00:00Z", "0"},
      {"1969-12-31T23:59:59.500Z", "-500"},          {"2024-05-01T12:30:45.250Z", "1714566645250"},
  };
  // One formatter takes all the cases as consecutive records; building it inside the loop could
  // leave the carry-over between records untested.
  const CefPayloadFormatter formatter;
  for (const auto& [created_at, rt] : cases) {
    const std::string record = std::string(R"({"createdAt":")") + created_at + "\"}";
    // The records have no id, so rt is the first extension and cat follows it.
    const std::string expected = std::string("rt=") + rt + " cat=quvela.audit";
    EXPECT_EQ(extensions(T::AUDIT, record), expected) << created_at;
    // The bar in front pins the place where the extensions begin; a plain suffix match would also
    // accept extra text before rt.
    EXPECT_TRUE(formatter.format_record(T::AUDIT, utils::json::parse(record))
                    .text.ends_with("|" + expected))
        << created_at;
  }
}

TEST(CefMappingTest, CreditsConversion) {
  // An integer may come as a number or as a string with outer spaces, a plus sign, leading zeros,
  // single underscores between digits or a non-ASCII decimal digit such as U+0665. "0_0_5"
  // therefore reads as 5.
  for (const char* credits : {"5", R"("5")", R"(" 5 ")", R"("+5")", R"("0_0_5")", R"("\u0665")"})
    EXPECT_EQ(extensions(T::PHONE, std::string(R"({"credits":)") + credits + "}"),
              "cat=quvela.phone cn1=5 cn1Label=credits")
        << credits;
  // Fractional and exponent forms are refused even when the value is whole, as with 5.0 and 1e3.
  // An underscore at either end or doubled is refused too. The field and its label are then left
  // out and the record still maps.
  for (const char* credits : {"5.0", R"("5.5")", R"("five")", "true", R"("")", R"("5_")", R"("_5")",
                              R"("5__0")", "[5]", "1e3"})
    EXPECT_EQ(extensions(T::PHONE, std::string(R"({"credits":)") + credits + "}"),
              "cat=quvela.phone")
        << credits;
  // These 23 digits do not fit in 64 bits, so the digits have to be carried as text. Leading zeros
  // go and the sign stays.
  EXPECT_EQ(extensions(T::PHONE, R"({"credits":"-0012345678901234567890123"})"),
            "cat=quvela.phone cn1=-12345678901234567890123 cn1Label=credits");
  EXPECT_EQ(extensions(T::PHONE, R"({"credits":12345678901234567890123})"),
            "cat=quvela.phone cn1=12345678901234567890123 cn1Label=credits");
}

TEST(CefMappingTest, Failures) {
  // Returns the text of the mapping error, so cases can be compared as strings. An exception of
  // another type is not caught here and fails the test.
  const auto message = [](T type, const Value& record) {
    try {
      map_cef_event(type, record);
    } catch (const exceptions::CefEventMappingError& e) {
      return std::string(e.what());
    }
    // Reached when nothing was thrown; the word differs from every expected message, so a missing
    // refusal shows up as a mismatch.
    return std::string("mapped");
  };
  // The top level has to be an object; arrays, scalars and null are refused before any field is
  // read from them.
  for (const char* json : {"[]", R"("x")", "1", "true", "null"})
    EXPECT_EQ(message(T::AUDIT, utils::json::parse(json)),
              "CEF mapping requires a raw record object.");
  // A NaN nested in details cannot be written as JSON and fails the whole record, whereas a NaN as
  // the id above simply becomes the text "nan".
  EXPECT_EQ(message(T::AUDIT, utils::json::parse(R"({"details":{"x":[NaN]}})")),
            "CEF extension value must be serializable as compact JSON.");
  // The value 42 has no name to print, so nothing stands between the colon and the full stop. The
  // record itself is a valid object, which leaves the type as the only cause.
  EXPECT_EQ(message(static_cast<T>(42), utils::json::parse("{}")),
            "Unsupported Quvela endpoint type for CEF mapping: .");
}

}  // namespace
}  // namespace qls::siem
