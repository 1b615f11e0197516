// The SIEM fast paths against the general code they stand in for: the payload
// writer (on Values and on texts read in place) against utils::json::write, the trim shortcut
// against utils::trim, the CEF line written in place against the envelope put around the CEF
// payload, the escape of text without backslash, line end or NUL against the full escape. Each case
// must give the same bytes (or the same refusal) both ways, so the twins cannot drift apart
// unnoticed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/format/cef_serializer.hpp"
#include "siem/format/fast_trim.hpp"
#include "siem/format/json_text.hpp"
#include "siem/format/payload_formatter.hpp"
#include "siem/format/syslog_envelope.hpp"
#include "siem/log_batch.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"
#include "utils/text.hpp"
#include "utils/value_sequence.hpp"

namespace qls::siem {
namespace {

namespace json = utils::json;

// The text, or nullopt when the writer refused the value.
template <typename Write>
std::optional<std::string> written(Write&& write) {
  try {
    return write();
  } catch (const json::JsonWriteError&) {
    return std::nullopt;
  }
}

void expect_writers_agree(const json::Value& value, const std::string& label) {
  for (const bool sort_keys : {false, true}) {
    const auto general = written([&] { return json::write(value, {.sort_keys = sort_keys}); });
    const auto fast = written([&] {
      std::string out;
      write_json_text(out, value, sort_keys);
      return out;
    });
    EXPECT_EQ(fast, general) << label << " sort_keys=" << sort_keys;
  }
}

TEST(TwinPathsTest, PayloadWriterWritesWhatTheGeneralWriterWrites) {
  const std::vector<std::string> texts = {
      R"(null)",
      R"(true)",
      R"([])",
      R"({})",
      R"("")",
      R"("plain ascii text that is longer than sixteen bytes")",
      R"("quote \" backslash \\ slash / tab \t newline \n cr \r bs \b ff \f")",
      R"("\u0000\u0001\u001f\u007f\u0080")",
      R"("é ü 中文 😀 \u00e9 \ud83d\ude00")",
      R"("\u2028\u2029 line separators")",
      R"(0)",
      R"(-0)",
      R"(123456789012345678901234567890)",
      R"(-9223372036854775809)",
      R"(0.1)",
      R"(-0.0)",
      R"(1.0)",
      R"(1e16)",
      R"(1e15)",
      R"(1.5e-5)",
      R"(0.0001)",
      R"(1e308)",
      R"(5e-324)",
      R"(1e400)",
      R"(123.456e2)",
      R"({"b":1,"a":[1,2,{"d":null,"c":"x"}],"é":true,"Z":false,"":{}})",
      R"({"z":{"y":{"x":{"w":[[[[]]]]}}}})",
      R"({"k":1,"k":2})",
      R"([1,"two",3.0,[4],{"five":5}])",
  };
  for (const auto& text : texts) {
    expect_writers_agree(json::parse(text), text);
    // The same written from the text read in place, escapes and all.
    const auto document = json::Document::parse(text);
    for (const bool sort_keys : {false, true}) {
      const auto general =
          written([&] { return json::write(json::parse(text), {.sort_keys = sort_keys}); });
      const auto in_place = written([&] {
        std::string out;
        write_json_text(out, document.root(), sort_keys);
        return out;
      });
      EXPECT_EQ(in_place, general) << text << " sort_keys=" << sort_keys;
    }
  }
}

TEST(TwinPathsTest, PayloadWriterRefusesWhatTheGeneralWriterRefuses) {
  const std::vector<std::pair<std::string, json::Value>> values = {
      {"not UTF-8", json::Value(std::string("\xff\xfe"))},
      {"truncated UTF-8", json::Value(std::string("ab\xc3"))},
      {"lone surrogate", json::Value(std::string("\xed\xa0\x80"))},
      {"name not UTF-8", json::Value(json::Object{{std::string("\xc0\xaf"), 1}})},
      {"NaN in an array", json::parse("[NaN]", {.allow_non_finite = true})},
      {"Infinity in an object", json::parse(R"({"a":Infinity})", {.allow_non_finite = true})},
  };
  for (const auto& [label, value] : values) expect_writers_agree(value, label);
}

TEST(TwinPathsTest, TrimShortcutAgreesWithTheGeneralTrim) {
  for (int c = 0; c < 0x80; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(is_ascii_non_space(ch), !utils::is_trim_space(static_cast<char32_t>(c))) << c;
  }
  std::vector<std::string> texts = {"",
                                    " ",
                                    "a",
                                    " a ",
                                    "\t\n a\r",
                                    "a\x1c",
                                    "\x1f"
                                    "b",
                                    "\xc2\xa0x\xc2\xa0",
                                    "x\xe3\x80\x80",
                                    "\xe2\x80\x83",
                                    "a b",
                                    "\x85z"};
  // Every one- and two-byte ASCII text, and each with a non-ASCII blank.
  for (int a = 0; a < 0x80; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 0x80; b += 7) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      texts.push_back(std::string(1, static_cast<char>(a)) + "\xc2\xa0");
    }
  }
  // Every byte from 0x80 up, and every two-byte sequence from 0xC0 up and
  // three-byte sequence of E0-EF with a continuation, at either end of a text,
  // whole or cut (the trim spaces outside ASCII among them).
  const std::vector<std::string> around = {"", "x", "x\xe2\x80\x83", "\xc2\xa0y"};
  const auto add_at_both_ends = [&](const std::string& piece) {
    for (const auto& other : around) {
      texts.push_back(piece + other);
      texts.push_back(other + piece);
    }
  };
  for (int a = 0x80; a < 0x100; ++a) {
    add_at_both_ends(std::string(1, static_cast<char>(a)));
    for (int b = 0x80; b < 0xC0; ++b) {
      if (a >= 0xC0) add_at_both_ends({static_cast<char>(a), static_cast<char>(b)});
      if (a >= 0xE0 && a <= 0xEF)
        for (const int c : {0x80, 0x85, 0x8A, 0x8B, 0x9F, 0xA0, 0xAF, 0xBF})
          add_at_both_ends({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  for (const auto& text : texts) {
    EXPECT_EQ(fast_trim(text), utils::trim(text)) << testing::PrintToString(text);
    EXPECT_EQ(fast_is_blank(text), utils::is_blank(text)) << testing::PrintToString(text);
  }
}

// The records of `page` ({"data":[...]}) read in place, as the program reads a page body.
std::shared_ptr<const json::ValueSequence> records_in_place(const std::string& page) {
  auto text = std::make_shared<const std::string>(page);
  json::RawArrayItems items;
  json::ParseOptions options;
  options.raw_array_path = {"data"};
  options.raw_items = &items;
  json::parse(*text, options);
  return std::make_shared<const json::ValueSequence>(text, std::move(items));
}

// The lines of a batch, or the refusal's message.
std::string lines_or_refusal(const BatchFormatter& formatter, const LogBatch& batch) {
  try {
    return formatter.format_batch(batch).text;
  } catch (const exceptions::SiemDeliveryError& e) {
    return std::string("refused: ") + e.what();
  }
}

// What a syslog line of a CEF record is: the envelope around the CEF payload.
std::string composed_lines(const EnvelopeFormatter& envelope, LineFraming framing,
                           config::QuvelaEndpointTypeConfig type, const json::Array& records) {
  const CefPayloadFormatter payloads;
  std::string out;
  try {
    for (const auto& record : records) {
      const auto payload = payloads.format_record(type, record);
      EnvelopeMetadata metadata;
      metadata.timestamp = extract_event_timestamp(record);
      metadata.hostname = "host01";
      metadata.syslog_severity = payload.syslog_severity;
      metadata.msg_id = std::string(config::to_text(type));
      const std::string message = envelope.format(payload.text, metadata);
      if (framing == LineFraming::OCTET_COUNTING) out += std::to_string(message.size()) + " ";
      out += message;
      if (framing == LineFraming::LINE_FEED) out += '\n';
    }
  } catch (const exceptions::SiemDeliveryError& e) {
    return std::string("refused: ") + e.what();
  }
  return out;
}

TEST(TwinPathsTest, CefLinesWrittenInPlaceAreTheEnvelopeAroundThePayload) {
  using config::QuvelaEndpointTypeConfig;
  using config::TargetEnvelope;
  // Records of every endpoint type: the severity's member and createdAt missing, blank, odd or
  // escaped; text that CEF escapes in the header and the extensions; a lone surrogate (refused).
  const std::vector<std::string> pages = {
      R"({"data":[{"id":"e-9","createdAt":"2024-05-01T12:30:45.250Z","event":"User.Delete","activity":"User deleted","actor":{"id":"adm-1","type":"administrator","email":"a=b@example.com"},"location":[{"ip":"198.51.100.7"}],"details":{"count":2}}]})",
      R"({"data":[{"event":" x|y=z \n","status":"Granted","context":"a|b","method":"s=m","createdAt":" 2024-W05-3T10:00+02:00 "}]})",
      R"({"data":[{"id":1,"event":null,"status":7,"createdAt":"2024-02-30","actor":{"name":"\u00e9\\"},"credits":" 12 "}]})",
      R"({"data":[{"status":"\u0044ENIED","event":"\u0055ser.Create","createdAt":"\u0032024-05-01","number":"+1 555"}]})",
      R"({"data":[{"status":"  ","event":"","createdAt":null},{},{"id":"\u00e9t\u00e9 \ud83d\ude00"}]})",
      R"({"data":[{"id":"a","event":"Z\ud800","status":"\ud800"}]})",
  };
  const QuvelaEndpointTypeConfig types[] = {
      QuvelaEndpointTypeConfig::ACTIVITY, QuvelaEndpointTypeConfig::AUDIT,
      QuvelaEndpointTypeConfig::AUTHENTICATION, QuvelaEndpointTypeConfig::PHONE};
  for (const auto& page : pages) {
    const auto in_place = records_in_place(page);
    const json::Array records = in_place->to_array();
    for (const auto type : types)
      for (const auto envelope : {TargetEnvelope::RFC5424, TargetEnvelope::PARTIAL_SYSLOG})
        for (const auto framing : {LineFraming::LINE_FEED, LineFraming::OCTET_COUNTING}) {
          const BatchFormatter formatter(config::TargetFormat::CEF, envelope, framing, "host01");
          const std::string expected =
              composed_lines(*make_envelope_formatter(envelope), framing, type, records);
          const std::string label = page + " " + std::string(config::to_text(type)) + " " +
                                    std::string(config::to_text(envelope));
          EXPECT_EQ(lines_or_refusal(formatter, LogBatch::from_shared_records("j", type, in_place)),
                    expected)
              << label;
          EXPECT_EQ(lines_or_refusal(formatter, LogBatch::from_records("j", type, records)),
                    expected)
              << label;
        }
  }
}

TEST(TwinPathsTest, CefLineOfARefusedRecordLeavesNothingBehind) {
  const BatchFormatter formatter(config::TargetFormat::CEF, config::TargetEnvelope::RFC5424,
                                 LineFraming::LINE_FEED, "host01");
  std::string out = "kept";
  EXPECT_THROW(formatter.format_record(out, config::QuvelaEndpointTypeConfig::AUDIT,
                                       json::parse(R"({"id":"\ud800","event":"x"})")),
               exceptions::SiemDeliveryError);
  EXPECT_EQ(out, "kept");
}

TEST(TwinPathsTest, PlainCefEscapesAgreeWithTheFullEscapes) {
  // Text without backslash, line end or NUL, around each length the scans step at.
  std::vector<std::string> texts = {"", "=", "|", "a=b|c", "==||", "\xc3\xa9=\xe4\xb8\xad|"};
  for (std::size_t size = 1; size <= 40; ++size)
    for (std::size_t at = 0; at < size; at += 3) {
      std::string text(size, 'x');
      text[at] = '=';
      texts.push_back(text);
      text[at] = '|';
      texts.push_back(text);
      texts.push_back(std::string(size, 'y'));
    }
  for (const auto& text : texts) {
    std::string full_header, full_extension, plain_header, plain_extension;
    escape_cef_header_value(full_header, text);
    escape_cef_extension_value(full_extension, text);
    {
      TextWriter header(plain_header);
      escape_plain_cef_header_value(header, text);
      TextWriter extension(plain_extension);
      escape_plain_cef_extension_value(extension, text);
    }
    EXPECT_EQ(plain_header, full_header) << text;
    EXPECT_EQ(plain_extension, full_extension) << text;
  }
}

}  // namespace
}  // namespace qls::siem
