/*
 * Builds made-up log records as JSON text, straight into the caller's string.
 * append_generated_record hashes type and index once, writes the id and creation time, and hands
 * its open ObjectWriter to the function for that type, which derives further members from shifted
 * copies of the hash and from the index. Nothing here keeps state between calls or reads a clock,
 * so a record can be rebuilt from its arguments alone. The text comes out well formed only if a
 * nested writer is destroyed before the outer one goes on.
 */
#include "record_generator.hpp"

#include <array>
#include <string_view>

#include "utils/json_value.hpp"

namespace qls::simulator {
namespace {

// Writes one JSON object member by member, in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // The closing brace is written here, so a nested writer has to leave its scope before its parent
  // writes another member; hence the inner blocks in the functions below.
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& text(std::string_view name, std::string_view value) {
    key(name);
    utils::json::write_string(out_, value);
    return *this;
  }
  ObjectWriter& integer(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
  }
  // Starts a nested object or array member; the caller writes its value next.
  std::string& member(std::string_view name) {
    // Name and colon are written now, and the next name will put a comma in front of itself, so
    // the caller has to append exactly one JSON value before using this writer again.
    key(name);
    return out_;
  }

 private:
  void key(std::string_view name) {
    // The comma goes before each member except the first: two members give {"a":1,"b":2}.
    if (!first_) out_ += ',';
    first_ = false;
    utils::json::write_string(out_, name);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// A cheap deterministic mix of (type, index), so that neighbouring records differ.
std::uint64_t mix(EndpointType type, std::uint64_t index) {
  // Unsigned overflow wraps by definition, so the result does not depend on the platform. Adding
  // in the type keeps records with the same index but different types from sharing a hash.
  std::uint64_t x = index * 0x9E3779B97F4A7C15ULL +
                    (static_cast<std::uint64_t>(type) + 1) * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 29);
}

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& list, std::uint64_t h) {
  return list[h % N];
}

struct Person {
  std::string_view name;
  std::string_view email;
  std::string_view username;
};

// The entries exercise JSON writing with quotes, a backslash and several scripts. The one empty
// email makes audit, activity and authentication leave the email member out.
constexpr std::array<Person, 10> PEOPLE = {{
    {"Zoë Nowak", "zoe.nowak@example.com", "znowak"},
    {"Łukasz Wiśniewski", "lukasz.wisniewski@example.com", "lwisniewski"},
    {"山田 太郎", "taro.yamada@example.jp", "tyamada"},
    {"José Müller", "jose.mueller@example.de", "jmueller"},
    {"Olga Петрова", "olga.petrova@example.com", "opetrova"},
    {"Amélie Dubois", "amelie.dubois@example.fr", "adubois"},
    {"Operator \"Q\" Smith", "q.smith@example.com", "qsmith"},
    {"Søren Ærø", "soren.aero@example.dk", "saero"},
    {"Ops Admin", "ops@example.com", "ops"},
    {"Dept\\Service Desk", "", "servicedesk"},
}};

struct Place {
  std::string_view ip_prefix;
  std::string_view country;
  std::string_view city;
};

constexpr std::array<Place, 5> PLACES = {{
    {"198.51.100.", "PL", "Łódź"},
    {"203.0.113.", "DE", "München"},
    {"192.0.2.", "JP", "東京"},
    {"198.18.0.", "US", "San José"},
    {"100.64.1.", "FR", "Besançon"},
}};

// Chosen by index and not by hash, so four records in a row show all four styles.
constexpr std::array<TimeStyle, 4> STYLES = {TimeStyle::zulu_millis, TimeStyle::zulu,
                                             TimeStyle::blank, TimeStyle::offset_micros};

void write_location(std::string& out, std::uint64_t h) {
  // The same h picks both place and address. As 250 is a multiple of 5, each place gets 50 of the
  // 250 host numbers. For h = 257 the place is entry 2 and the address ends in 8.
  const Place& p = PLACES[h % PLACES.size()];
  ObjectWriter o(out);
  o.text("ip", std::string(p.ip_prefix) + std::to_string(h % 250 + 1));
  o.text("country", p.country).text("city", p.city);
}

void audit(ObjectWriter& r, std::uint64_t i, std::uint64_t h) {
  // events and activities run in parallel: entry e of one belongs to entry e of the other, so they
  // have to be extended together.
  static constexpr std::array<std::string_view, 12> events = {
      "Administrator.Authentication.Success",
      "Administrator.Authentication.Fail",
      "User.Delete",
      "User.Password.Reset",
      "User.Create",
      "Group.Update",
      "System.Data.Export.Complete",
      "System.Billing.PhoneCredits.Add",
      "User.DirectorySync.Start",
      "Policy.Assign",
      "System.Communication.Sent",
      "Administrator.Authentication.Timeout"};
  static constexpr std::array<std::string_view, 12> activities = {"Administrator signed in",
                                                                  "Administrator sign-in failed",
                                                                  "User deleted",
                                                                  "Password reset",
                                                                  "User created",
                                                                  "Group updated",
                                                                  "Data export completed",
                                                                  "Phone credits added",
                                                                  "Directory sync started",
                                                                  "Policy assigned",
                                                                  "E-mail sent",
                                                                  ""};
  static constexpr std::array<std::string_view, 3> actor_types = {"administrator", "application",
                                                                  "system"};
  static constexpr std::array<std::string_view, 3> roles = {"Owner", "Administrator", "Help Desk"};
  const std::size_t e = h % events.size();
  r.text("event", events[e]);
  // The last event has an empty activity text, so its records carry no such member.
  if (!activities[e].empty()) r.text("activity", activities[e]);
  const Person& person = PEOPLE[(h >> 8) % PEOPLE.size()];
  const std::string_view actor_type = pick(actor_types, h >> 16);
  {
    // Only an application gets the "app-" prefix; administrators and system actors both get
    // "adm-", with numbers from 1 to 40.
    ObjectWriter a(r.member("actor"));
    a.text("id",
           (actor_type == "application" ? "app-" : "adm-") + std::to_string((h >> 20) % 40 + 1));
    a.text("type", actor_type).text("name", person.name);
    if (!person.email.empty() && actor_type == "administrator") a.text("email", person.email);
    // The role is left out when the shifted hash is divisible by 3, so for about one record in
    // three.
    if ((h >> 24) % 3 != 0) a.text("role", pick(roles, h >> 26));
  }
  r.text("affected", "user-" + std::to_string((h >> 30) % 5000 + 1));
  {
    // The location is an array holding one object here, while activity and authentication write a
    // bare object. The brackets are added by hand because ObjectWriter writes only objects.
    std::string& out = r.member("location");
    out += '[';
    write_location(out, h >> 34);
    out += ']';
  }
  // Records 4, 9, 14 and so on carry a changes array and no details; the other four in five carry
  // a details object instead.
  if (i % 5 == 4) {
    std::string& out = r.member("changes");
    out += '[';
    utils::json::write_string(out, "displayName");
    out += ']';
  } else {
    ObjectWriter d(r.member("details"));
    d.text("reason", i % 2 ? "scheduled clean-up" : "requested by José")
        .integer("count", (h >> 40) % 9 + 1);
  }
}

void activity(ObjectWriter& r, std::uint64_t i, std::uint64_t h) {
  static constexpr std::array<std::string_view, 6> events = {"Group.Delete",    "User.Create",
                                                             "Policy.Update",   "User.Activate",
                                                             "User.Deactivate", "Device.Sync"};
  static constexpr std::array<std::string_view, 6> activities = {
      "Group deleted",  "User created",     "Policy updated",
      "User activated", "User deactivated", "Device synced"};
  static constexpr std::array<std::string_view, 3> sources = {"Admin Portal", "API",
                                                              "Directory Sync"};
  const std::size_t e = h % events.size();
  r.text("event", events[e]).text("activity", activities[e]);
  const Person& person = PEOPLE[(h >> 8) % PEOPLE.size()];
  {
    ObjectWriter a(r.member("actor"));
    a.text("id", "usr-" + std::to_string((h >> 12) % 900 + 1))
        .text("type", "user")
        .text("name", person.name);
    if (!person.email.empty()) a.text("email", person.email);
    a.text("role", (h >> 20) % 2 ? "Member" : "Administrator");
  }
  r.text("source", pick(sources, h >> 22));
  write_location(r.member("location"), h >> 26);
  // c stays open until the function returns, and its brace then comes before the one of the
  // caller's r. Nothing may be added to r after this line unless c gets a block of its own.
  ObjectWriter c(r.member("changes"));
  c.text("field", "displayName").text("old", person.username).text("new", person.name);
  // Every third record, starting with index 0, has a version, which runs within 0 to 999: index
  // 1002 gives 2.
  if (i % 3 == 0) c.integer("version", static_cast<std::int64_t>(i % 1000));
}

void authentication(ObjectWriter& r, std::uint64_t, std::uint64_t h) {
  // "granted" stands twice and so comes up for two of the five remainders. "Granted" differs only
  // in case, so a reader that compares exactly sees another status.
  static constexpr std::array<std::string_view, 5> statuses = {"granted", "granted", "denied",
                                                               "bypassed", "Granted"};
  static constexpr std::array<std::string_view, 4> methods = {"push", "sms", "totp", "fido2"};
  static constexpr std::array<std::string_view, 3> browsers = {"Firefox", "Chrome", "Safari"};
  static constexpr std::array<std::string_view, 3> systems = {"Windows", "macOS", "Android"};
  r.text("status", pick(statuses, h)).text("method", pick(methods, h >> 4));
  r.text("step", (h >> 7) % 3 ? "secondary" : "primary");
  const Person& person = PEOPLE[(h >> 9) % PEOPLE.size()];
  {
    ObjectWriter u(r.member("user"));
    u.text("id", "u-" + std::to_string((h >> 13) % 5000 + 1));
    if (!person.email.empty()) u.text("email", person.email);
    u.text("username", person.username).text("loginUsed", person.username);
  }
  {
    ObjectWriter a(r.member("application"));
    a.text("id", "app-" + std::to_string((h >> 20) % 12 + 1))
        .text("name", "Intranet Portal — Zürich");
    a.text("type", "saml").text("url", "https://intranet.example.com/login");
  }
  ObjectWriter d(r.member("device"));
  d.text("osName", pick(systems, h >> 24)).text("browser", pick(browsers, h >> 26));
  d.text("userAgent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  // The location object is closed when write_location returns, and d closes on leaving the
  // function, so the braces nest in the right order.
  write_location(d.member("location"), h >> 28);
}

void phone(ObjectWriter& r, std::uint64_t i, std::uint64_t h) {
  static constexpr std::array<std::string_view, 6> statuses = {"delivered", "sent",    "failed",
                                                               "Delivered", "timeout", "completed"};
  r.text("context", (h >> 3) % 4 ? "login" : "enrollment")
      .text("method", (h >> 5) % 3 ? "sms" : "call");
  r.text("status", pick(statuses, h));
  r.text("number", "+48 600 100 " + std::to_string(100 + (h >> 8) % 900));
  const Person& person = PEOPLE[(h >> 18) % PEOPLE.size()];
  {
    ObjectWriter u(r.member("user"));
    u.text("id", "u-" + std::to_string((h >> 22) % 5000 + 1)).text("username", person.username);
    u.text("name", person.name).text("status", "active");
  }
  {
    ObjectWriter a(r.member("application"));
    a.text("id", "app-" + std::to_string((h >> 30) % 12 + 1))
        .text("name", "VPN")
        .text("type", "radius");
  }
  // Odd records give credits as a JSON number and even ones as a string, so a reader has to accept
  // both. The amount is 1 to 3 either way.
  if (i % 2)
    r.integer("credits", static_cast<std::int64_t>((h >> 34) % 3 + 1));
  else
    r.text("credits", std::to_string((h >> 34) % 3 + 1));
}

}  // namespace

void append_generated_record(std::string& out, EndpointType type, std::uint64_t index,
                             Micros created_at) {
  // Looked up by index_of(type), so the order here has to follow that index.
  static constexpr std::array<std::string_view, 4> id_prefixes = {"act-", "aud-", "auth-", "ph-"};
  const std::uint64_t h = mix(type, index);
  ObjectWriter r(out);
  // Ids count from 1 while index counts from 0, so index 0 gets an id ending in 1.
  r.text("id", std::string(id_prefixes[index_of(type)]) + std::to_string(index + 1));
  r.text("createdAt", format_time(created_at, STYLES[index % STYLES.size()]));
  switch (type) {
    case EndpointType::activity:
      activity(r, index, h);
      break;
    case EndpointType::audit:
      audit(r, index, h);
      break;
    case EndpointType::authentication:
      authentication(r, index, h);
      break;
    case EndpointType::phone:
      phone(r, index, h);
      break;
  }
}

}  // namespace qls::simulator
