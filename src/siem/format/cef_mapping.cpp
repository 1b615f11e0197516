/*
 * Turns one record into CEF, either as an event object or as text appended to a line, by running
 * one mapping template per endpoint type. A mapping reads the record's members through a lookup
 * table, works out class id, name, severity and event time, and passes these to the sink's header
 * before any extension, because the text sink opens its writer there. Values travel as views, so
 * the record's document has to outlive the mapping. map_cef_event and append_cef_record check the
 * endpoint type and the record's shape before a sink exists.
 */
#include "siem/format/cef_mapping.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "exceptions/exceptions.hpp"
#include "siem/format/cef_value_conversions.hpp"
#include "siem/format/event_severity.hpp"
#include "siem/format/event_timestamp.hpp"
#include "siem/format/text_writer.hpp"

namespace qls::siem {
namespace {

namespace cv = cef_values;
using config::QuvelaEndpointTypeConfig;
using cv::TextRef;
using utils::json::Value;
using utils::json::View;

// A piece of a header value: record text, escaped when written, or a fixed
// text of the mapping that needs no escaping.
struct Piece {
  std::string_view text;
  // Tested before plain, so a fixed text is copied unchecked whatever plain says; a '|' in one
  // would split the header field.
  bool fixed = false;
  bool plain = false;  // no backslash, line end or NUL (see TextRef::plain)
};
constexpr Piece fixed(std::string_view text) { return {text, true}; }
// The first of `texts` that is present, else `fallback` (a fixed text of the
// mapping, plain).
Piece first_piece(std::initializer_list<const TextRef*> texts, std::string_view fallback) {
  // The piece only views the text, so the TextRefs have to live until the sink's header call
  // returns. Order is preference: {&activity, &event} uses the event only when there is no
  // activity.
  for (const TextRef* text : texts)
    if (*text) return {text->view(), false, text->plain()};
  return {fallback, false, true};
}
using Parts = std::initializer_list<Piece>;

// Whether a short text (at most sixteen bytes) holds the byte `c`: two loads
// of eight that overlap (or one of what there is), no call.
bool short_text_holds(std::string_view text, char c) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  // The XOR turns each byte equal to c into zero, and the expression below is non-zero exactly
  // when the word has a zero byte. For c '=' (0x3D), a 0x3D byte becomes 0x00; subtracting one
  // borrows to 0xFF, and the mask keeps its top bit, 0x80.
  const auto holds = [&](std::uint64_t word) {
    const std::uint64_t x = word ^ (ONES * static_cast<unsigned char>(c));
    return ((x - ONES) & ~x & (ONES << 7)) != 0;
  };
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  // Ten bytes are covered as 0 to 7 and 2 to 9. At twenty the loads would be 0 to 7 and 12 to 19,
  // leaving 8 to 11 unread, hence the limit of sixteen that callers test first.
  if (text.size() >= 8) {
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + text.size() - 8, 8);
    return holds(head) || holds(tail);
  }
  // Fewer than eight: the bytes after the text read as NUL, never `c`.
  std::memcpy(&head, text.data(), text.size());
  return c != '\0' && holds(head);
}

// The mapping of each endpoint type is written once, against a sink that
// receives the header and then the extensions in output order. EventSink
// builds a CefEvent; TextSink writes the CEF text straight into a line.

class EventSink {
 public:
  // The fullest record, an authentication one, gives 23 fields (four common, five plain and seven
  // labelled pairs), so the vector does not grow while mapping.
  EventSink() { extensions_.reserve(24); }

  // The event time is not needed here, as it arrives again as the rt extension. The part lists end
  // with the call, so their texts are copied rather than kept.
  void header(Parts class_id, Parts name, int severity, const std::optional<EventTime>&) {
    for (const auto& part : class_id) class_id_ += part.text;
    for (const auto& part : name) name_ += part.text;
    severity_ = severity;
  }
  // Values are stored raw, without CEF escaping, and copied, so the event does not depend on the
  // record's text.
  void text(std::string_view key, std::string_view value) {
    extensions_.emplace_back(key, CefExtensionValue(std::in_place_type<std::string>, value));
  }
  void text(std::string_view key, const TextRef& value) { text(key, value.view()); }
  // A fixed value of the mapping (a label, a category) that needs no escaping.
  void literal(std::string_view key, std::string_view value) { text(key, value); }
  void number(std::string_view key, std::int64_t value) {
    extensions_.emplace_back(key, CefExtensionValue(value));
  }
  void millis(std::string_view key, std::int64_t value) { number(key, value); }
  void integer(std::string_view key, CefExtensionValue value) {
    extensions_.emplace_back(key, std::move(value));
  }
  void json(std::string_view key, const View& value) {
    extensions_.emplace_back(key, CefExtensionValue(cv::serialize_compact_json(value)));
  }

  // Moves the collected content out, so it is called once, after the mapping. The CefEvent
  // constructor's checks apply here and can throw.
  CefEvent take() {
    return CefEvent(std::move(class_id_), std::move(name_), severity_, std::move(extensions_));
  }

 private:
  std::string class_id_;
  std::string name_;
  int severity_ = 0;
  CefExtensions extensions_;
};

class TextSink {
 public:
  TextSink(std::string& out, const CefSerializer& serializer, CefRecordPrefix* prefix)
      : text_(out), serializer_(serializer), prefix_(prefix) {}

  // The first call: what goes before the CEF text, then its header.
  void header(Parts class_id, Parts name, int severity,
              const std::optional<EventTime>& event_time) {
    // The prefix writes to the string itself, so it has to finish before the writer opens on that
    // string. It needs the severity and event time, which is why they come with the header. With a
    // null prefix the CEF text starts at once.
    if (prefix_) prefix_->write(text_, severity, event_time);
    out_.emplace(text_);
    *out_ += serializer_.header_prefix();
    append_header_value(class_id);
    *out_ += '|';
    append_header_value(name);
    // Ten is the one severity with two digits; '0' + 10 would give ':'. The other branch relies on
    // a severity from 0 to 9.
    if (severity == 10) {
      out_->append("|10|", 4);
    } else {
      const char text[3] = {'|', static_cast<char>('0' + severity), '|'};
      out_->append(text, 3);
    }
    severity_ = severity;
  }
  int severity() const noexcept { return severity_; }
  void text(std::string_view key, std::string_view value) {
    begin(key);
    escape_cef_extension_value(*out_, value);
  }
  // A plain value can only need escaping for '='. The size is tested before short_text_holds,
  // which is right only up to sixteen bytes; "a=b" or a longer value takes the escaping route
  // below.
  void text(std::string_view key, const TextRef& value) {
    const std::string_view text = value.view();
    if (value.plain() && text.size() <= 16 && !short_text_holds(text, '=')) {
      // Most values: nothing to escape, copied in the same step as the key.
      char* at = begin(key, text.size());
      TextWriter::copy(at, text.data(), text.size());
      // begin() has already committed the key and '='; this second commit takes in the value, for
      // which begin() was asked to leave room.
      out_->commit(at + text.size());
      return;
    }
    begin(key);
    if (value.plain())
      escape_plain_cef_extension_value(*out_, text);
    else
      escape_cef_extension_value(*out_, text);
  }
  // Nothing is checked here, so only the mapping's own labels and categories may come this way;
  // record text could hold an '=' or a line end.
  void literal(std::string_view key, std::string_view value) {
    char* at = begin(key, value.size());
    TextWriter::copy(at, value.data(), value.size());
    out_->commit(at + value.size());
  }
  void number(std::string_view key, std::int64_t value) {
    begin(key);
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // always fits.
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_->append(digits, static_cast<std::size_t>(end - digits));
  }
  // A count of milliseconds, as number() writes it: from one second on, the
  // digits of the seconds (those of the previous record's second on this
  // thread when it is the same) and three more.
  void millis(std::string_view key, std::int64_t value) {
    // The split below would pad a small count: 999 would come out as "0999". Negative counts, for
    // times before 1970, also go to number(), since their remainder is negative and would not
    // convert to three digits.
    if (value < 1000) return number(key, value);
    struct SecondMemo {
      std::int64_t second = -1;
      char digits[20];
      std::size_t size = 0;
    };
    // One memo per thread, so no lock is needed. Seconds here are at least 1, so the initial -1
    // never matches and the first call fills the digits.
    thread_local SecondMemo memo;
    const std::int64_t second = value / 1000;
    // After 1700000000123, the value 1700000000456 has the same second and reuses the digits
    // "1700000000". The largest possible second has 16 digits, within the buffer's 20.
    if (second != memo.second) {
      memo.size = static_cast<std::size_t>(
          std::to_chars(memo.digits, memo.digits + sizeof memo.digits, second).ptr - memo.digits);
      memo.second = second;
    }
    char* at = begin(key, memo.size + 3);
    std::memcpy(at, memo.digits, memo.size);
    at += memo.size;
    // All three digits are written, zeros included: 1700000000007 ends in "007", without which the
    // number would lose two places.
    const auto ms = static_cast<unsigned>(value % 1000);
    at[0] = static_cast<char>('0' + ms / 100);
    at[1] = static_cast<char>('0' + ms / 10 % 10);
    at[2] = static_cast<char>('0' + ms % 10);
    out_->commit(at + 3);
  }
  // A big integer holds just digits and perhaps a minus sign, so it is appended unescaped. Text is
  // the one alternative left after the two tests, so the std::get cannot throw.
  void integer(std::string_view key, const CefExtensionValue& value) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return number(key, *n);
    begin(key);
    if (const auto* big = std::get_if<CefBigInteger>(&value)) {
      *out_ += big->digits;
    } else {
      escape_cef_extension_value(*out_, std::get<std::string>(value));
    }
  }
  // Written in place; escaped afterwards only when the JSON text holds a
  // byte that needs it (a backslash escape, '=').
  void json(std::string_view key, const View& value) {
    begin(key);
    // Taken after begin(), so the check and any rewriting cover the value alone and leave the '='
    // after the key as it is.
    const std::size_t start = out_->size();
    cv::append_compact_json(*out_, value);
    if (!needs_cef_extension_escape(out_->since(start))) return;
    // The copy is needed because escaping writes over the very bytes it reads. {"a":"x=y"} is one
    // value that takes this path.
    const std::string raw(out_->since(start));
    out_->truncate(start);
    escape_cef_extension_value(*out_, raw);
  }

 private:
  // Works as text() does for extensions, except that in a header the separator to look for is '|'
  // rather than '='.
  void append_header_value(Parts pieces) {
    for (const auto& piece : pieces) {
      if (piece.fixed)
        *out_ += piece.text;
      else if (piece.plain && piece.text.size() <= 16 && !short_text_holds(piece.text, '|'))
        *out_ += piece.text;
      else if (piece.plain)
        escape_plain_cef_header_value(*out_, piece.text);
      else
        escape_cef_header_value(*out_, piece.text);
    }
  }

  // Writes " key=" (no blank before the first) with room for `more` bytes
  // after it, where it returns.
  [[gnu::always_inline]] char* begin(std::string_view key, std::size_t more = 0) {
    // Room for the blank, the key, the '=' and the value. The blank is always stored, but the
    // first field does not step past it and the key overwrites it: "externalId=" first, then "
    // rt=". The returned pointer holds only until the next write to the writer.
    char* at = out_->room(key.size() + 2 + more);
    *at = ' ';
    at += first_ ? 0 : 1;
    first_ = false;
    TextWriter::copy(at, key.data(), key.size());
    at += key.size();
    *at++ = '=';
    out_->commit(at);
    return at;
  }

  std::string& text_;
  // Opened at the header, once the prefix is written.
  std::optional<TextWriter> out_;
  // Held by reference, so the serializer has to outlive the sink.
  const CefSerializer& serializer_;
  CefRecordPrefix* const prefix_;
  int severity_ = 0;
  bool first_ = true;
};

// The members of a record (or of an object in it), found by name as
// cv::member finds them, from a table of its members filled in one pass: a
// lookup compares names without walking past the values between them. An
// object with a name holding an escape, or with more members than the table
// holds, is searched as a View; anything but an object has no members.
class Members {
 public:
  explicit Members(const View& record) : record_(record) {
    // A missing member gives an empty table, not an error, so the mappings can ask a missing actor
    // or device for its fields and simply get nothing.
    if (!record || !record.is_object()) return;
    record.for_each_member([&](const View& name, const View& value) {
      if (count_ == CAPACITY || name.has_escapes())
        searched_ = true;
      else
        new (members_ + count_++) Member{name.raw(), value};
    });
  }

  // members_ points into the object's own storage, so a copy would go on reading the original's
  // table.
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  [[gnu::always_inline]] View operator()(std::string_view name) const {
    if (searched_) return record_.find(name);
    // With a repeated name the first member wins.
    for (std::size_t i = 0; i < count_; ++i) {
      const std::string_view text = members_[i].name;
      if (text.size() == name.size() && same_bytes(text.data(), name.data(), name.size()))
        return members_[i].value;
    }
    return {};
  }
  // The text of the first of `names` that yields one (cv::first_text_ref).
  TextRef first_text(std::initializer_list<std::string_view> names) const {
    for (const auto name : names)
      if (auto text = cv::text_ref((*this)(name))) return text;
    return {};
  }

 private:
  // Names are short: compared with loads of fixed size (two that overlap,
  // covering the name) rather than a call.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b,
                                                std::size_t size) noexcept {
    // The second argument only gives the width to load; memcpy allows any alignment.
    const auto load = [](const char* p, auto word) {
      std::memcpy(&word, p, sizeof word);
      return word;
    };
    if (size >= 8) {
      if (size > 16) return std::memcmp(a, b, size) == 0;
      // For the nine bytes of "createdAt" this compares bytes 0 to 7 and then 1 to 8.
      return load(a, std::uint64_t{}) == load(b, std::uint64_t{}) &&
             load(a + size - 8, std::uint64_t{}) == load(b + size - 8, std::uint64_t{});
    }
    // Four to seven bytes work the same way with half the width: "actor" is compared as bytes 0 to
    // 3 and 1 to 4.
    if (size >= 4)
      return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
             load(a + size - 4, std::uint32_t{}) == load(b + size - 4, std::uint32_t{});
    // What remains is shorter than four bytes, such as "id" or "url".
    for (std::size_t i = 0; i < size; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  static constexpr std::size_t CAPACITY = 16;
  // Built in raw storage and never destroyed, so it must not gain a field whose destructor
  // matters.
  struct Member {
    std::string_view name;
    View value;
  };
  View record_;
  // Left uninitialised: only the members read are built.
  alignas(Member) std::byte storage_[CAPACITY * sizeof(Member)];
  Member* const members_ = reinterpret_cast<Member*>(storage_);
  std::size_t count_ = 0;
  bool searched_ = false;
};

// A value that is absent leaves out the whole field, rather than writing a key with nothing after
// it.
template <typename Sink>
void add(Sink& sink, std::string_view key, const TextRef& value) {
  if (value) sink.text(key, value);
}

// Value and label are written together or not at all, so a label never stands without the value it
// explains.
template <typename Sink>
void add_labeled(Sink& sink, std::string_view key, std::string_view label_key,
                 std::string_view label, const TextRef& value) {
  if (!value) return;
  sink.text(key, value);
  sink.literal(label_key, label);
}

// A structure (object or array) to write as compact JSON, or a scalar's text.
struct JsonOrText {
  View structure;
  TextRef text;
  explicit operator bool() const noexcept { return bool(structure) || bool(text); }
};

// An empty object or array still counts as a structure and is written as {} or [], unlike in
// add_labeled_structure, which drops it.
JsonOrText json_or_text(const View& value) {
  if (value && (value.is_object() || value.is_array())) return {value, {}};
  return {View(), cv::text_ref(value)};
}

template <typename Sink>
void add_labeled(Sink& sink, std::string_view key, std::string_view label_key,
                 std::string_view label, const JsonOrText& value) {
  if (value.structure)
    sink.json(key, value.structure);
  else if (value.text)
    sink.text(key, value.text);
  else
    return;
  sink.literal(label_key, label);
}

// A non-empty object or array, written as compact JSON.
template <typename Sink>
void add_labeled_structure(Sink& sink, std::string_view key, std::string_view label_key,
                           std::string_view label, const View& value) {
  if (!value) return;
  if ((value.is_object() || value.is_array()) && !value.empty()) {
    sink.json(key, value);
    sink.literal(label_key, label);
  }
}

template <typename Sink>
void add_common_extensions(Sink& sink, QuvelaEndpointTypeConfig type, const Members& member,
                           const std::optional<EventTime>& event_time, const TextRef& action) {
  // These fields come first for every endpoint type. A record without a usable time gets no rt,
  // rather than a zero one.
  add(sink, "externalId", cv::text_ref(member("id")));
  if (event_time)
    sink.millis(
        "rt",
        std::chrono::floor<std::chrono::milliseconds>(*event_time).time_since_epoch().count());
  // The category depends on the endpoint type alone, never on the record's content.
  switch (type) {
    case QuvelaEndpointTypeConfig::ACTIVITY:
      sink.literal("cat", "quvela.activity");
      break;
    case QuvelaEndpointTypeConfig::AUDIT:
      sink.literal("cat", "quvela.audit");
      break;
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
      sink.literal("cat", "quvela.authentication");
      break;
    case QuvelaEndpointTypeConfig::PHONE:
      sink.literal("cat", "quvela.phone");
      break;
  }
  add(sink, "act", action);
}

template <typename Sink>
void map_audit(Sink& sink, const View& record) {
  constexpr auto type = QuvelaEndpointTypeConfig::AUDIT;
  const Members member(record);
  const View event_member = member("event");
  const auto event = cv::text_ref(event_member);
  const auto activity = cv::text_ref(member("activity"));
  const auto event_time = event_timestamp_of_member(member("createdAt"));
  // The class id falls back from the event to "audit", while the name prefers the activity and
  // then the event. The severity is judged from the event member itself, not from the fallback
  // text.
  sink.header({first_piece({&event}, "audit")},
              {first_piece({&activity, &event}, "Quvela audit event")},
              cef_severity_of_member(type, event_member), event_time);

  const Members actor(member("actor"));
  const View location = member("location");
  add_common_extensions(sink, type, member, event_time, event);
  add(sink, "suser", actor.first_text({"email", "name", "id"}));
  add(sink, "src", cv::location_ip_ref(location));
  const auto actor_type = cv::text_ref(actor("type"));
  // The id's field depends on the actor's type. For other types it can appear only in suser, and
  // there only when both email and name are missing.
  if (const auto actor_id = cv::text_ref(actor("id"))) {
    if (actor_type == "administrator")
      add(sink, "suid", actor_id);
    else if (actor_type == "application")
      add_labeled(sink, "flexString1", "flexString1Label", "applicationId", actor_id);
  }
  add_labeled(sink, "cs2", "cs2Label", "actorType", actor_type);
  add_labeled(sink, "cs3", "cs3Label", "actorRole", cv::text_ref(actor("role")));
  add_labeled(sink, "cs4", "cs4Label", "affected", cv::text_ref(member("affected")));
  add_labeled_structure(sink, "cs5", "cs5Label", "location", location);
  // Both share cs6, and the label says which one was written. Details win whenever present, even
  // as {}, and changes are then left out.
  if (const auto details = json_or_text(member("details")))
    add_labeled(sink, "cs6", "cs6Label", "details", details);
  else
    add_labeled(sink, "cs6", "cs6Label", "changes", json_or_text(member("changes")));
}

template <typename Sink>
void map_activity(Sink& sink, const View& record) {
  constexpr auto type = QuvelaEndpointTypeConfig::ACTIVITY;
  const Members member(record);
  const View event_member = member("event");
  const auto event = cv::text_ref(event_member);
  const auto activity = cv::text_ref(member("activity"));
  const auto event_time = event_timestamp_of_member(member("createdAt"));
  // Unlike an audit record, one without an event takes its activity as class id before falling
  // back to the fixed text.
  sink.header({first_piece({&event, &activity}, "activity")},
              {first_piece({&activity, &event}, "Quvela activity event")},
              cef_severity_of_member(type, event_member), event_time);

  const Members actor(member("actor"));
  const View location = member("location");
  add_common_extensions(sink, type, member, event_time, event);
  add(sink, "suser", actor.first_text({"email", "name", "id"}));
  // The id is written here whatever the actor's type, where the audit mapping limits it to
  // administrators.
  add(sink, "suid", cv::text_ref(actor("id")));
  add(sink, "src", cv::location_ip_ref(location));
  add_labeled(sink, "cs2", "cs2Label", "actorType", cv::text_ref(actor("type")));
  add_labeled(sink, "cs3", "cs3Label", "actorRole", cv::text_ref(actor("role")));
  add_labeled(sink, "cs4", "cs4Label", "source", cv::text_ref(member("source")));
  add_labeled_structure(sink, "cs5", "cs5Label", "location", location);
  add_labeled(sink, "cs6", "cs6Label", "changes", json_or_text(member("changes")));
}

template <typename Sink>
void map_authentication(Sink& sink, const View& record) {
  constexpr auto type = QuvelaEndpointTypeConfig::AUTHENTICATION;
  const Members member(record);
  const View status_member = member("status");
  const auto status = cv::text_ref(status_member);
  // Used in both header values: a status of "success" gives "authentication.success" and "Quvela
  // authentication success". Without a status they end in "unknown", but act is left out, as it
  // takes the status itself.
  const Piece s = first_piece({&status}, "unknown");
  const auto event_time = event_timestamp_of_member(member("createdAt"));
  sink.header({fixed("authentication."), s}, {fixed("Quvela authentication "), s},
              cef_severity_of_member(type, status_member), event_time);

  const Members user(member("user"));
  const Members application(member("application"));
  const Members device(member("device"));
  add_common_extensions(sink, type, member, event_time, status);
  add(sink, "suser", user.first_text({"email", "username", "loginUsed"}));
  add(sink, "suid", cv::text_ref(user("id")));
  // The address comes from the device's location; this mapping does not read a location on the
  // record itself.
  add(sink, "src", cv::location_ip_ref(device("location")));
  add(sink, "request", cv::text_ref(application("url")));
  add(sink, "requestClientApplication", cv::text_ref(device("userAgent")));
  add_labeled(sink, "flexString1", "flexString1Label", "applicationId",
              cv::text_ref(application("id")));
  add_labeled(sink, "cs1", "cs1Label", "method", cv::text_ref(member("method")));
  add_labeled(sink, "cs2", "cs2Label", "step", cv::text_ref(member("step")));
  add_labeled(sink, "cs3", "cs3Label", "applicationName", cv::text_ref(application("name")));
  add_labeled(sink, "cs4", "cs4Label", "applicationType", cv::text_ref(application("type")));
  add_labeled(sink, "cs5", "cs5Label", "osName", cv::text_ref(device("osName")));
  add_labeled(sink, "cs6", "cs6Label", "browser", cv::text_ref(device("browser")));
}

template <typename Sink>
void map_phone(Sink& sink, const View& record) {
  constexpr auto type = QuvelaEndpointTypeConfig::PHONE;
  const Members member(record);
  const auto context = cv::text_ref(member("context"));
  const auto method = cv::text_ref(member("method"));
  const View status_member = member("status");
  const auto status = cv::text_ref(status_member);
  const Piece c = first_piece({&context}, "unknown");
  const Piece m = first_piece({&method}, "unknown");
  const Piece s = first_piece({&status}, "unknown");
  const auto event_time = event_timestamp_of_member(member("createdAt"));
  // Each missing part is replaced on its own, so the class id keeps four dotted parts: context
  // "login" and status "sent" without a method give "phone.login.unknown.sent".
  sink.header({fixed("phone."), c, fixed("."), m, fixed("."), s},
              {fixed("Quvela phone "), c, fixed(" "), m, fixed(" "), s},
              cef_severity_of_member(type, status_member), event_time);

  const Members user(member("user"));
  const Members application(member("application"));
  add_common_extensions(sink, type, member, event_time, status);
  add(sink, "suser", user.first_text({"email", "username", "name"}));
  add(sink, "suid", cv::text_ref(user("id")));
  add_labeled(sink, "flexString1", "flexString1Label", "applicationId",
              cv::text_ref(application("id")));
  add_labeled(sink, "cs1", "cs1Label", "context", context);
  add_labeled(sink, "cs2", "cs2Label", "method", method);
  add_labeled(sink, "cs3", "cs3Label", "phoneNumber", cv::text_ref(member("number")));
  add_labeled(sink, "cs4", "cs4Label", "applicationName", cv::text_ref(application("name")));
  add_labeled(sink, "cs5", "cs5Label", "applicationType", cv::text_ref(application("type")));
  add_labeled(sink, "cs6", "cs6Label", "userStatus", cv::text_ref(user("status")));
  // The count may be beyond 64 bits, so it goes through integer() rather than number(). The label
  // is written only along with it.
  if (auto credits = cv::integer(member("credits"))) {
    sink.integer("cn1", std::move(*credits));
    sink.literal("cn1Label", "credits");
  }
}

template <typename Sink>
void map_record_to(Sink& sink, QuvelaEndpointTypeConfig type, const View& record) {
  // A type outside the enumeration would match no case and write nothing, not even a header, so
  // callers settle the type beforehand.
  switch (type) {
    case QuvelaEndpointTypeConfig::AUDIT:
      return map_audit(sink, record);
    case QuvelaEndpointTypeConfig::ACTIVITY:
      return map_activity(sink, record);
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
      return map_authentication(sink, record);
    case QuvelaEndpointTypeConfig::PHONE:
      return map_phone(sink, record);
  }
}

// Does not check the record: one that is not an object has no members, and the header then uses
// the mapping's fixed texts.
CefEvent build_event(QuvelaEndpointTypeConfig type, const View& record) {
  EventSink sink;
  map_record_to(sink, type, record);
  return sink.take();
}

// The type is checked before the record, so when both are wrong the error names the type.
void ensure_mappable(QuvelaEndpointTypeConfig endpoint_type, const View& record) {
  if (find_cef_event_mapper(endpoint_type) == nullptr)
    throw exceptions::CefEventMappingError(fmt::format(
        "Unsupported Quvela endpoint type for CEF mapping: {}.", config::to_text(endpoint_type)));
  if (!record.is_object())
    throw exceptions::CefEventMappingError("CEF mapping requires a raw record object.");
}

}  // namespace

CefEvent AuditCefEventMapper::map_record(const View& record) const {
  return build_event(endpoint_type(), record);
}

CefEvent ActivityCefEventMapper::map_record(const View& record) const {
  return build_event(endpoint_type(), record);
}

CefEvent AuthenticationCefEventMapper::map_record(const View& record) const {
  return build_event(endpoint_type(), record);
}

CefEvent PhoneCefEventMapper::map_record(const View& record) const {
  return build_event(endpoint_type(), record);
}

// The mappers are built once, on first use, and last until the program ends, so callers may keep
// the pointer but do not own it. Null means a value outside the enumeration, which ensure_mappable
// relies on.
const CefEventMapper* find_cef_event_mapper(QuvelaEndpointTypeConfig endpoint_type) noexcept {
  static const AuditCefEventMapper audit;
  static const ActivityCefEventMapper activity;
  static const AuthenticationCefEventMapper authentication;
  static const PhoneCefEventMapper phone;
  switch (endpoint_type) {
    case QuvelaEndpointTypeConfig::AUDIT:
      return &audit;
    case QuvelaEndpointTypeConfig::ACTIVITY:
      return &activity;
    case QuvelaEndpointTypeConfig::AUTHENTICATION:
      return &authentication;
    case QuvelaEndpointTypeConfig::PHONE:
      return &phone;
  }
  return nullptr;
}

CefEvent map_cef_event(QuvelaEndpointTypeConfig endpoint_type, const View& record) {
  ensure_mappable(endpoint_type, record);
  // The pointer needs no test, as ensure_mappable has thrown if it would be null.
  return find_cef_event_mapper(endpoint_type)->map_record(record);
}

CefEvent map_cef_event(QuvelaEndpointTypeConfig endpoint_type, const Value& record) {
  // Named so that it lives through the mapping, which reads views of it. The event holds its own
  // strings and may outlive it.
  const auto document = utils::json::Document::of(record);
  return map_cef_event(endpoint_type, document.root());
}

int append_cef_record(std::string& out, const CefSerializer& serializer,
                      QuvelaEndpointTypeConfig endpoint_type, const View& record,
                      CefRecordPrefix* prefix) {
  // Checked before anything is appended, so a refusal here leaves `out` as it was. An exception
  // later, during the mapping, can leave part of a record behind for the caller to cut off.
  ensure_mappable(endpoint_type, record);
  TextSink sink(out, serializer, prefix);
  map_record_to(sink, endpoint_type, record);
  // Handed back because the severity is worked out inside the mapping and no event object is built
  // to carry it.
  return sink.severity();
}

}  // namespace qls::siem
