// Lines exactly as they go on the wire, built by the batch formatter alone.
#include <gtest/gtest.h>

#include "exceptions/exceptions.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/format/cef_mapping.hpp"
#include "siem/format/cef_serializer.hpp"
#include "siem/format/payload_formatter.hpp"
#include "siem/log_batch.hpp"
#include "utils/value_sequence.hpp"

namespace qls::siem {
namespace {

using config::QuvelaEndpointTypeConfig;
using config::TargetEnvelope;
using config::TargetFormat;
using T = QuvelaEndpointTypeConfig;

// Already in compact form, so the JSON payload must equal it byte for byte; it is 119 bytes long.
constexpr const char* AUTHENTICATION_RECORD =
    R"({"id":"a1b2","createdAt":"2024-05-01 12:30:45","status":"DENIED","method":"push","user":{"id":"u-17","username":"op1"}})";
// The literal is split after \xA9 because a hex escape takes in every hex digit that follows, and
// the next letter is "c".
constexpr const char* ACTIVITY_RECORD =
    "{\"id\":\"7f3c\",\"createdAt\":\"2024-05-01 12:30:45\",\"event\":\"User.Update\","
    "\"activity\":\"User updated\",\"actor\":{\"id\":\"42\",\"type\":\"administrator\","
    "\"name\":\"S\xC3\xA9"
    "curit\xC3\xA9\"}}";
// The CEF text of the record above. It is the same in each envelope, as the envelope only adds
// text in front.
constexpr const char* AUTHENTICATION_CEF =
    "CEF:1|Quvela|Quvela Admin API|-|authentication.DENIED|Quvela authentication DENIED|6|"
    "externalId=a1b2 rt=1714566645000 cat=quvela.authentication act=DENIED suser=op1 suid=u-17 "
    "cs1=push cs1Label=method";

// Fixes the framing and the host name, so the tests vary only the format and the envelope.
std::unique_ptr<BatchFormatter> sender(TargetFormat format, TargetEnvelope envelope) {
  return std::make_unique<BatchFormatter>(format, envelope, LineFraming::LINE_FEED, "collector01");
}

// Builds a new formatter for each call, so no state of an earlier record can affect the line. The
// result includes the closing line feed.
std::string line(TargetFormat format, TargetEnvelope envelope, T type, std::string_view record) {
  std::string out;
  sender(format, envelope)->format_record(out, type, utils::json::parse(record));
  return out;
}

TEST(PayloadLinesTest, AuthenticationExampleInEveryEnvelope) {
  const std::string json = AUTHENTICATION_RECORD;
  // The number in angle brackets is the syslog priority, facility times 8 plus severity: 16 * 8 +
  // 4 = 132, a warning for the denied login.
  const std::string header = "<132>1 2024-05-01T12:30:45.000Z collector01 ";
  // RFC 5424 goes on with the application name, "-" for no process id, the endpoint type as
  // message id and "-" for no structured data. The partial form stops after the host name.
  const std::string rfc_header = header + "quvela-log-sync - authentication - ";
  const std::vector<std::tuple<TargetFormat, TargetEnvelope, std::string, std::size_t>> cases = {
      {TargetFormat::JSON, TargetEnvelope::RFC5424, rfc_header + json + "\n", 199},
      {TargetFormat::JSON, TargetEnvelope::PARTIAL_SYSLOG, header + json + "\n", 164},
      {TargetFormat::JSON, TargetEnvelope::BARE, json + "\n", 120},
      {TargetFormat::CEF, TargetEnvelope::RFC5424, rfc_header + AUTHENTICATION_CEF + "\n", 279},
      {TargetFormat::CEF, TargetEnvelope::PARTIAL_SYSLOG, header + AUTHENTICATION_CEF + "\n", 244},
      {TargetFormat::CEF, TargetEnvelope::BARE, std::string(AUTHENTICATION_CEF) + "\n", 200},
  };
  // The sizes add up from the parts. The short header has 44 bytes and the RFC 5424 one 79, so the
  // JSON lines take 44 + 119 + 1 = 164 and 79 + 119 + 1 = 199, the last byte being the line feed.
  for (const auto& [format, envelope, expected, bytes] : cases) {
    const auto text = line(format, envelope, T::AUTHENTICATION, json);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.size(), bytes);
  }
}

TEST(PayloadLinesTest, ActivityExampleKeepsOrderAndUtf8) {
  const auto bare = line(TargetFormat::JSON, TargetEnvelope::BARE, T::ACTIVITY, ACTIVITY_RECORD);
  EXPECT_EQ(bare, std::string(ACTIVITY_RECORD) + "\n");
  EXPECT_EQ(bare.size(), 159u);
  const auto rfc = line(TargetFormat::JSON, TargetEnvelope::RFC5424, T::ACTIVITY, ACTIVITY_RECORD);
  EXPECT_EQ(rfc, "<133>1 2024-05-01T12:30:45.000Z collector01 quvela-log-sync - activity - " +
                     std::string(ACTIVITY_RECORD) + "\n");
  // That is 73 bytes of header, 158 of payload and one line feed.
  EXPECT_EQ(rfc.size(), 232u);
}

// Octet counting puts the message's length in bytes (not characters) and a
// space before it, and no line feed after it, in every envelope; a batch's
// frames follow each other in one buffer.
TEST(PayloadLinesTest, OctetCountingFramesEachMessageByItsByteLength) {
  const auto framed = [](TargetEnvelope envelope) {
    return std::make_unique<BatchFormatter>(TargetFormat::JSON, envelope,
                                            LineFraming::OCTET_COUNTING, "collector01");
  };
  const std::string activity = ACTIVITY_RECORD;  // 158 bytes, 156 characters
  const std::string rfc_header =
      "<133>1 2024-05-01T12:30:45.000Z collector01 quvela-log-sync - activity - ";
  // The count covers the envelope as well as the payload, but not its own digits or the space
  // after them: 73 + 158 = 231 with the full header and 44 + 158 = 202 with the partial one.
  const std::vector<std::pair<TargetEnvelope, std::string>> cases = {
      {TargetEnvelope::BARE, "158 " + activity},
      {TargetEnvelope::RFC5424, "231 " + rfc_header + activity},
      {TargetEnvelope::PARTIAL_SYSLOG,
       "202 <133>1 2024-05-01T12:30:45.000Z collector01 " + activity},
  };
  for (const auto& [envelope, expected] : cases) {
    // Starting from a filled buffer shows that the formatter appends, and that bytes already there
    // are not counted into the frame.
    std::string out = "before|";
    framed(envelope)->format_record(out, T::ACTIVITY, utils::json::parse(ACTIVITY_RECORD));
    EXPECT_EQ(out, "before|" + expected);
  }

  const auto batch = LogBatch::from_records(
      "job", T::PHONE,
      utils::json::Array{utils::json::parse("7"), utils::json::parse(R"("a b\nc")"),
                         utils::json::parse(R"({"s":"x"})")});
  const auto formatted = framed(TargetEnvelope::BARE)->format_batch(batch);
  // Nothing separates the frames, so the "1 7" of the first record runs into the "8" that starts
  // the second. A reader must take exactly one byte after "1 " to find the next count. The newline
  // in the string stays a two-character escape, which makes that payload 8 bytes.
  EXPECT_EQ(formatted.text, "1 78 \"a b\\nc\"9 {\"s\":\"x\"}");
  // With no line feeds to split on, lines() has to give back each frame whole, with its count
  // included.
  EXPECT_EQ(formatted.lines(),
            (std::vector<std::string_view>{"1 7", "8 \"a b\\nc\"", "9 {\"s\":\"x\"}"}));
}

TEST(PayloadLinesTest, JsonPayloadNumberAndStringForms) {
  const auto text = line(
      TargetFormat::JSON, TargetEnvelope::BARE, T::PHONE,
      R"({"b":1,"a":{"z":[1.0,1e-05,1e16,0.1,-0,123456789012345678901234567890]},"b":"\u0001\"\\/\u007f\n","c":null,"d":true})");
  EXPECT_EQ(text,
            "{\"b\":\"\\u0001\\\"\\\\/\x7f\\n\",\"a\":{\"z\":[1.0,1e-05,1e+16,0.1,-0,"
            "123456789012345678901234567890]},\"c\":null,\"d\":true}\n");
}

TEST(PayloadLinesTest, SyslogSeverityOfJsonPayloads) {
  // The priorities 134, 133 and 132 are severities 6, 5 and 4 of facility 16. The result depends
  // on the endpoint type as well as the event: User.Delete gives 132 for audit but 133 for
  // activity, the same as an empty activity record. Records that are not objects still get a line,
  // here with 134.
  const std::vector<std::tuple<T, const char*, const char*>> cases = {
      {T::PHONE, R"(["not","an","object"])", "<134>"},
      {T::AUDIT, R"("just text")", "<134>"},
      {T::ACTIVITY, R"({"event":"User.Delete"})", "<133>"},
      {T::ACTIVITY, R"({})", "<133>"},
      {T::AUTHENTICATION, R"({"status":"denied"})", "<132>"},
      {T::AUDIT, R"({"event":"User.Delete"})", "<132>"},
      {T::AUDIT, R"({"event":"Sms.Sent"})", "<134>"},
  };
  // The partial envelope puts the priority at the very start of the line, so comparing the prefix
  // is enough.
  for (const auto& [type, record, pri] : cases)
    EXPECT_TRUE(
        line(TargetFormat::JSON, TargetEnvelope::PARTIAL_SYSLOG, type, record).starts_with(pri))
        << record;
  // The CEF severity 3 in the payload goes with syslog severity 6 in the priority; the two scales
  // run in opposite directions. With no createdAt the envelope writes "-" for the time.
  EXPECT_EQ(
      line(TargetFormat::CEF, TargetEnvelope::RFC5424, T::PHONE, R"({"status":"sent"})"),
      "<134>1 - collector01 quvela-log-sync - phone - CEF:1|Quvela|Quvela Admin API|-|"
      "phone.unknown.unknown.sent|Quvela phone unknown unknown sent|3|cat=quvela.phone act=sent\n");
}

TEST(PayloadLinesTest, FormattingFailures) {
  // Formats a bare audit line and returns the failure text, or "formatted" when nothing is thrown.
  // Using the bare envelope leaves the payload as the source of the failure.
  const auto message = [](TargetFormat format, std::string_view record) {
    try {
      line(format, TargetEnvelope::BARE, T::AUDIT, record);
    } catch (const exceptions::SiemDeliveryError& e) {
      // The message is the same for different faults, so the underlying error has to be attached
      // for the real reason to be found.
      EXPECT_TRUE(e.cause());
      return std::string(e.what());
    }
    return std::string("formatted");
  };
  // NaN and the infinities are accepted by the parser but have no form in strict JSON, so they
  // fail only when written.
  EXPECT_EQ(message(TargetFormat::JSON, R"({"a":[NaN]})"),
            "SIEM log payload must be serializable as strict JSON.");
  EXPECT_EQ(message(TargetFormat::JSON, R"({"a":-Infinity})"),
            "SIEM log payload must be serializable as strict JSON.");
  // Half of a surrogate pair can be parsed here but has no valid UTF-8 form, so the record is
  // refused when it is written.
  EXPECT_EQ(message(TargetFormat::JSON, R"({"a":"\ud800"})"),
            "SIEM log payload must be serializable as strict JSON.");
  // CEF needs named members to map, so an array or a plain string is refused here, while the JSON
  // format accepts the same array in the last check.
  EXPECT_EQ(message(TargetFormat::CEF, R"(["x"])"), "SIEM log payload must be mappable to CEF.");
  EXPECT_EQ(message(TargetFormat::CEF, R"("x")"), "SIEM log payload must be mappable to CEF.");
  EXPECT_EQ(message(TargetFormat::CEF, R"({"details":{"n":Infinity}})"),
            "SIEM log payload must be mappable to CEF.");
  // A lone surrogate in a mapped string is reported as a mapping failure, just like a record of
  // the wrong shape.
  EXPECT_EQ(message(TargetFormat::CEF, R"({"id":"a\udc00b"})"),
            "SIEM log payload must be mappable to CEF.");
  EXPECT_EQ(message(TargetFormat::JSON, R"(["x"])"), "formatted");
}

// A NUL in record text would end the message at the receiver and let the rest
// pass as an event of its own. Each record below holds one in every member its
// mapping writes, header fields included; in the expected lines "~" stands for
// U+FFFD, what CEF text puts in its place (compact JSON inside an extension
// keeps its \u0000 escape). The event path and the direct text path agree.
TEST(PayloadLinesTest, NulInEveryCefFieldIsReplaced) {
  // In cs5 and cs6 the expected text has two backslashes before u0000: JSON writes the NUL as an
  // escape, and the extension rules then double its backslash. The second audit case has an event
  // made of a single NUL. It does not count as blank, so it still fills the class id, the name and
  // act.
  const std::vector<std::tuple<T, const char*, const char*>> cases = {
      {T::AUDIT,
       R"({"id":"i\u0000","event":"E\u0000v","activity":"A\u0000","actor":{"id":"d\u0000","type":"administrator","role":"r\u0000","email":"m\u0000"},"affected":"f\u0000","location":{"ip":"p\u0000"},"details":"t\u0000"})",
       R"(CEF:1|Quvela|Quvela Admin API|-|E~v|A~|4|externalId=i~ cat=quvela.audit act=E~v suser=m~ src=p~ suid=d~ cs2=administrator cs2Label=actorType cs3=r~ cs3Label=actorRole cs4=f~ cs4Label=affected cs5={"ip":"p\\u0000"} cs5Label=location cs6=t~ cs6Label=details)"},
      {T::AUDIT,
       R"({"event":"\u0000","actor":{"id":"d\u0000","type":"application","name":"n\u0000"},"changes":{"k\u0000":"\u0000"}})",
       R"(CEF:1|Quvela|Quvela Admin API|-|~|~|4|cat=quvela.audit act=~ suser=n~ flexString1=d~ flexString1Label=applicationId cs2=application cs2Label=actorType cs6={"k\\u0000":"\\u0000"} cs6Label=changes)"},
      {T::ACTIVITY,
       R"({"id":"i\u0000","event":"E\u0000","activity":"A\u0000","actor":{"id":"d\u0000","type":"t\u0000","role":"r\u0000","name":"n\u0000"},"source":"s\u0000","location":[{"ip":"p\u0000"}],"changes":"c\u0000"})",
       R"(CEF:1|Quvela|Quvela Admin API|-|E~|A~|4|externalId=i~ cat=quvela.activity act=E~ suser=n~ suid=d~ src=p~ cs2=t~ cs2Label=actorType cs3=r~ cs3Label=actorRole cs4=s~ cs4Label=source cs5=[{"ip":"p\\u0000"}] cs5Label=location cs6=c~ cs6Label=changes)"},
      {T::AUTHENTICATION,
       R"({"id":"i\u0000","status":"S\u0000","method":"m\u0000","step":"st\u0000","user":{"id":"u\u0000","loginUsed":"l\u0000"},"application":{"id":"ai\u0000","name":"an\u0000","type":"at\u0000","url":"ur\u0000"},"device":{"location":{"ip":"p\u0000"},"userAgent":"ua\u0000","osName":"os\u0000","browser":"b\u0000"}})",
       R"(CEF:1|Quvela|Quvela Admin API|-|authentication.S~|Quvela authentication S~|4|externalId=i~ cat=quvela.authentication act=S~ suser=l~ suid=u~ src=p~ request=ur~ requestClientApplication=ua~ flexString1=ai~ flexString1Label=applicationId cs1=m~ cs1Label=method cs2=st~ cs2Label=step cs3=an~ cs3Label=applicationName cs4=at~ cs4Label=applicationType cs5=os~ cs5Label=osName cs6=b~ cs6Label=browser)"},
      {T::PHONE,
       R"({"id":"i\u0000","context":"c\u0000","method":"m\u0000","status":"s\u0000","number":"+1\u0000","user":{"id":"u\u0000","name":"n\u0000","status":"us\u0000"},"application":{"id":"ai\u0000","name":"an\u0000","type":"at\u0000"}})", R"(CEF:1|Quvela|Quvela Admin API|-|phone.c~.m~.s~|Quvela phone c~ m~ s~|4|externalId=i~ cat=quvela.phone act=s~ suser=n~ suid=u~ flexString1=ai~ flexString1Label=applicationId cs1=c~ cs1Label=context cs2=m~ cs2Label=method cs3=+1~ cs3Label=phoneNumber cs4=an~ cs4Label=applicationName cs5=at~ cs5Label=applicationType cs6=us~ cs6Label=userStatus)"},
  };
  const auto with_replacement = [](std::string text) {
    // The search starts again from the front each time, and the loop ends because the replacement
    // contains no "~" itself.
    for (std::size_t at; (at = text.find('~')) != std::string::npos;)
      text.replace(at, 1, CEF_NUL_REPLACEMENT);
    return text;
  };
  const auto formatter = make_payload_formatter(TargetFormat::CEF);
  for (const auto& [type, record, expected] : cases) {
    // The full envelope is used so that the check for a stray NUL covers the syslog header as well
    // as the payload.
    const auto text = line(TargetFormat::CEF, TargetEnvelope::RFC5424, type, record);
    EXPECT_EQ(text.find('\0'), std::string::npos) << record;
    const auto payload = formatter->format_record(type, utils::json::parse(record)).text;
    // Compares the text written directly by the formatter; the next check builds the event first
    // and serializes it, and must arrive at the same bytes.
    EXPECT_EQ(payload, with_replacement(expected)) << record;
    EXPECT_EQ(CefSerializer().serialize(map_cef_event(type, utils::json::parse(record))), payload);
    // The envelope must add its header in front and leave the payload untouched.
    EXPECT_TRUE(text.ends_with(payload + "\n")) << text;
  }
  // JSON payloads keep the escape they arrived with.
  EXPECT_EQ(line(TargetFormat::JSON, TargetEnvelope::BARE, T::AUDIT, R"({"a":"x\u0000y"})"),
            "{\"a\":\"x\\u0000y\"}\n");
  // The spaces around the colon are not kept, but the escape is.
  EXPECT_EQ(line(TargetFormat::JSON, TargetEnvelope::BARE, T::AUDIT, R"({"a" : "x\u0000y"})"),
            "{\"a\":\"x\\u0000y\"}\n");
}

// The records of a page body (its result.data) as the page reader keeps them:
// their texts and the index read from them.
std::shared_ptr<const utils::json::ValueSequence> records_as_text(
    const std::vector<std::string_view>& texts) {
  std::string body = R"({"result":{"data":[)";
  // The separator is a comma and a space, so the index has to mark exactly where each record
  // starts and ends without taking in that space.
  for (std::size_t i = 0; i < texts.size(); ++i) body.append(i ? ", " : "").append(texts[i]);
  body += "]}}";
  utils::json::RawArrayItems items;
  utils::json::ParseOptions options;
  // The path names the array whose items are to be indexed, matching the nesting of the body built
  // above.
  options.raw_array_path = {"result", "data"};
  options.raw_items = &items;
  // The parsed value is dropped on purpose: what is needed is the index that the parser writes
  // into items.
  utils::json::parse(body, options);
  // The body is moved only after the parse has read it. The sequence then shares ownership of the
  // text, so the records can be read in place after this function returns.
  return std::make_shared<const utils::json::ValueSequence>(
      std::make_shared<const std::string>(std::move(body)), std::move(items));
}

// Records queued as the text of their page are read in place, and copied as
// they stand when their text is already the compact payload; every line must be the one
// the parsed record gives, and a failure the same failure.
TEST(PayloadLinesTest, RecordsKeptAsTextGiveTheLinesOfTheParsedRecords) {
  struct Case {
    const char* text;
    bool copied;  // the text is already the payload
  };
  const std::vector<Case> cases = {
      {AUTHENTICATION_RECORD, true},
      {ACTIVITY_RECORD, true},
      {R"({"status":"granted","createdAt":"2024-05-01T12:30:45.250Z","n":[1.5,-0,1e-05,1e+16,0.1]})",
       true},
      {R"({"event":"User.Delete","s":"\u0001\"\\\n\t\u001f/","e":{},"a":[],"x":[{"a":1},{"a":2}]})",
       true},
      {R"(["not","an","object"])", true},
      {R"("just text")", true},
      {R"(123456789012345678901234567890)", true},
      {R"({"status":" DENIED ","status2":null})", true},
      // Not the payload as it stands: parsed and written.
      {R"({"id": "a1b2"})", false},
      {R"({"status":"denied","status":"granted"})", false},
      {R"({"a":{"b":1,"b":2}})", false},
      {R"({"s":"\/"})", false},
      {R"({"s":"\u00e9"})", false},
      {R"({"s":"\u001F"})", false},
      {R"({"s":"\u0008"})", false},
      {R"({"s":"\ud83d\ude00"})", false},
      {R"({"n":1.50})", false},
      {R"({"n":1E5})", false},
      {R"({"n":1e16})", false},
      {R"({"n":1e999})", false},
      {R"({"createdAt":"2024-05-01 12:30:45","n":NaN})", false},
      {R"({"s":"\ud800"})", false},
  };

  std::vector<std::string_view> texts_of_cases;
  for (const auto& c : cases) texts_of_cases.push_back(c.text);
  // Puts all the cases on one page, so a wrong boundary in the index would spill one record into
  // its neighbour.
  const auto texts = records_as_text(texts_of_cases);

  // Turns a failure into text, so two batches can be compared whether they succeed or fail, and a
  // failure must match in its message too.
  const auto format_one = [](const BatchFormatter& s, const LogBatch& batch) {
    try {
      return s.format_batch(batch).text;
    } catch (const exceptions::SiemDeliveryError& e) {
      return std::string("failed: ") + e.what();
    }
  };
  // The reader marks the texts that are already the payload.
  std::size_t i = 0;
  // The records come in page order, which is what lets i pick the matching case.
  texts->for_each([&](const utils::json::RecordView& record) {
    // An empty compact_text means the record has to be parsed and written. The mark is
    // unambiguous, as no JSON value has empty text.
    EXPECT_EQ(!record.compact_text.empty(), cases[i].copied) << cases[i].text;
    if (cases[i].copied) EXPECT_EQ(record.compact_text, cases[i].text);
    ++i;
  });
  // The type and the envelope matter even for copied text: the RFC 5424 header still needs the
  // time and, for some types, the status or event out of the record. A text with " DENIED " must
  // give the same priority on both paths.
  for (const auto type : {T::ACTIVITY, T::AUDIT, T::AUTHENTICATION, T::PHONE}) {
    for (const auto envelope : {TargetEnvelope::BARE, TargetEnvelope::RFC5424}) {
      const auto s = sender(TargetFormat::JSON, envelope);
      // One record per batch, so that each failure is seen on its own.
      for (const auto& c : cases) {
        // The same record goes into two batches, one holding the page text and one the parsed
        // value, with the same job and type.
        const auto from_text =
            LogBatch::from_shared_records("job", type, records_as_text({c.text}));
        const auto from_value =
            LogBatch::from_records("job", type, utils::json::Array{utils::json::parse(c.text)});
        EXPECT_EQ(format_one(*s, from_text), format_one(*s, from_value)) << c.text;
      }
    }
  }
  // A whole batch: the failing records stop it as they do for parsed records.
  const auto s = sender(TargetFormat::JSON, TargetEnvelope::RFC5424);
  // One record that cannot be written is enough to fail the batch, and no text is returned for the
  // records before it.
  EXPECT_EQ(format_one(*s, LogBatch::from_shared_records("job", T::AUDIT, texts)),
            "failed: SIEM log payload must be serializable as strict JSON.");
}

TEST(PayloadLinesTest, FormatterChecks) {
  EXPECT_EQ(JsonPayloadFormatter().payload_description(), "JSON log payloads");
  EXPECT_EQ(CefPayloadFormatter().payload_description(), "CEF log payloads");
  // An unknown format or envelope is refused on construction, before any record is formatted.
  EXPECT_THROW(BatchFormatter(static_cast<TargetFormat>(7), TargetEnvelope::BARE,
                              LineFraming::LINE_FEED, "h"),
               exceptions::SiemDeliveryError);
  EXPECT_THROW(BatchFormatter(TargetFormat::JSON, static_cast<TargetEnvelope>(7),
                              LineFraming::LINE_FEED, "h"),
               exceptions::SiemDeliveryError);
  // Without framing (RELP's messages) a line is the message alone.
  std::string out;
  BatchFormatter(TargetFormat::JSON, TargetEnvelope::BARE, LineFraming::NONE, "h")
      .format_record(out, T::PHONE, utils::json::parse(R"({"a":1})"));
  EXPECT_EQ(out, R"({"a":1})");
}

}  // namespace
}  // namespace qls::siem
