/*
 * Pins how a CefEvent is checked and then written as one CEF line. The event validates its fields
 * when it is constructed and throws std::invalid_argument, so the serializer is handed only events
 * that passed. The serializer then writes the header fields and the extensions in the order given,
 * with different escaping for each part. Most cases go through a helper with a default serializer;
 * others set their own vendor, product and version or call the escape functions directly.
 */
#include "siem/format/cef_serializer.hpp"

#include <gtest/gtest.h>

namespace qls::siem {
namespace {

// The extensions come first and the rest have defaults, so a case that concerns only extensions
// always sees the header "c|n|5".
std::string serialize(CefExtensions extensions, std::string class_id = "c", std::string name = "n",
                      int severity = 5) {
  return CefSerializer().serialize(
      CefEvent(std::move(class_id), std::move(name), severity, std::move(extensions)));
}

// Pairs are written in the order they are listed, and a label such as cs1Label is just another
// pair that the caller supplies.
TEST(CefSerializerTest, WorkedExample) {
  EXPECT_EQ(serialize({{"externalId", std::string("a1b2")},
                       {"rt", std::int64_t{1714566645000}},
                       {"cat", std::string("quvela.authentication")},
                       {"act", std::string("DENIED")},
                       {"suser", std::string("op1")},
                       {"suid", std::string("u-17")},
                       {"cs1", std::string("push")},
                       {"cs1Label", std::string("method")}},
                      "authentication.DENIED", "Quvela authentication DENIED", 6),
            "CEF:1|Quvela|Quvela Admin API|-|authentication.DENIED|Quvela authentication DENIED|6|"
            "externalId=a1b2 rt=1714566645000 cat=quvela.authentication act=DENIED suser=op1 "
            "suid=u-17 cs1=push cs1Label=method");
}

// A header value escapes the backslash and the bar but leaves "=" alone; an extension value
// escapes the backslash and "=" but leaves the bar. In both, CR and LF become the two-character
// forms \r and \n, so a value cannot split the line. Tabs, other control bytes and UTF-8 pass
// unchanged. The bar after the severity is written even when there are no extensions.
TEST(CefSerializerTest, Escaping) {
  EXPECT_EQ(serialize({}, "a=b c", "a|b\\c"),
            "CEF:1|Quvela|Quvela Admin API|-|a=b c|a\\|b\\\\c|5|");
  EXPECT_EQ(serialize({{"k", std::string("x=1|2")}}),
            "CEF:1|Quvela|Quvela Admin API|-|c|n|5|k=x\\=1|2");
  EXPECT_EQ(serialize({{"k", std::string("a\r\nb\\")}}, "c\r\n"),
            "CEF:1|Quvela|Quvela Admin API|-|c\\r\\n|n|5|k=a\\r\\nb\\\\");
  EXPECT_EQ(serialize({{"k", std::string("tab\there \xC3\xA9\x01")}}),
            "CEF:1|Quvela|Quvela Admin API|-|c|n|5|k=tab\there \xC3\xA9\x01");
  // An empty string keeps its key, giving "c=". A CefBigInteger holds its digits as text, so
  // thirty digits come out whole.
  EXPECT_EQ(serialize({{"a", std::int64_t{-5}},
                       {"b", std::int64_t{0}},
                       {"c", std::string("")},
                       {"d", CefBigInteger{"123456789012345678901234567890"}}}),
            "CEF:1|Quvela|Quvela Admin API|-|c|n|5|a=-5 b=0 c= d=123456789012345678901234567890");
  EXPECT_EQ(CefSerializer("V|x", "P\\", "1=2").serialize(CefEvent("c", "n", 0, {})),
            "CEF:1|V\\|x|P\\\\|1=2|c|n|0|");
}

// NUL has no CEF escape: every header and extension value carries U+FFFD in
// its place, at any position (the scan reads eight bytes at a time).
TEST(CefSerializerTest, NulIsReplacedInEveryValue) {
  using namespace std::string_literals;
  // The s suffix on the literals below matters: it keeps the length, while a plain literal turned
  // into a string would end at its first NUL.
  const std::string R(CEF_NUL_REPLACEMENT);
  // Replacement works beside ordinary escaping: "a=", NUL and a backslash become "a\=", U+FFFD and
  // two backslashes. The integer 0 is still written as the digit 0.
  EXPECT_EQ(CefSerializer("V\0"s, "\0P"s, "1\0"s)
                .serialize(CefEvent("c\0"s, "\0n\0"s, 7,
                                    {{"k", "\0"s}, {"l", "a=\0\\"s}, {"m", std::int64_t{0}}})),
            "CEF:1|V" + R + "|" + R + "P|1" + R + "|c" + R + "|" + R + "n" + R + "|7|k=" + R +
                " l=a\\=" + R + "\\\\ m=0");
  // value, header form, extension form
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"\0"s, R, R},
      {"\0\0"s, R + R, R + R},
      {"abcdefg\0"s, "abcdefg" + R, "abcdefg" + R},
      {"abcdefgh\0"s, "abcdefgh" + R, "abcdefgh" + R},
      {"abcdefghijklmno\0|="s, "abcdefghijklmno" + R + "\\|=", "abcdefghijklmno" + R + "|\\="},
      {"\0abcdefghijklmnop"s, R + "abcdefghijklmnop", R + "abcdefghijklmnop"},
  };
  // The cases place a NUL around the eight-byte steps: at index 7, the last byte of the first
  // step, at index 8, just after it, and at index 15, where a bar and "=" follow and still need
  // their own treatment.
  for (const auto& [value, header, extension] : cases) {
    std::string out;
    escape_cef_header_value(out, value);
    EXPECT_EQ(out, header);
    // The same buffer takes both forms, so it is emptied before the second.
    out.clear();
    escape_cef_extension_value(out, value);
    EXPECT_EQ(out, extension);
    // A NUL alone must count as needing an escape, or a check made before copying a value
    // unchanged would let it through.
    EXPECT_TRUE(needs_cef_extension_escape(value));
  }
}

TEST(CefEventTest, ValidationMessages) {
  const auto message = [](std::string class_id, std::string name, std::int64_t severity,
                          CefExtensions extensions) {
    try {
      CefEvent(std::move(class_id), std::move(name), severity, std::move(extensions));
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // Whitespace alone counts as empty, although the check does not trim what is stored.
  EXPECT_EQ(message("   ", "n", 5, {}), "event_class_id must be a non-empty string.");
  // With both fields empty the class id is the one reported, so the order of the checks is part of
  // the result.
  EXPECT_EQ(message("", "", 5, {}), "event_class_id must be a non-empty string.");
  // These bytes are U+3000, the ideographic space, so blankness is judged by Unicode whitespace
  // and not just ASCII.
  EXPECT_EQ(message("c", "\xE3\x80\x80", 5, {}), "name must be a non-empty string.");
  EXPECT_EQ(message("c", "n", 11, {}), "severity must be between 0 and 10.");
  EXPECT_EQ(message("c", "n", -1, {}), "severity must be between 0 and 10.");
  EXPECT_EQ(message("c", "n", 0, {{"", std::string("v")}}),
            "extension key must be a non-empty string.");
  // Shows the accepted edges: severity 10, a class id with outer spaces, and an empty extension
  // value, which is allowed although an empty key is not.
  EXPECT_EQ(message(" c ", "n", 10, {{"k", std::string("")}}), "accepted");
}

// The vector is passed as an lvalue and changed afterwards, so the output shows whether the event
// shares storage with its caller. The spaces in " c " and " v " also have to survive, as
// validation must not alter what it accepts.
TEST(CefEventTest, KeepsItsOwnCopyUnchanged) {
  CefExtensions extensions{{"k", std::string(" v ")}};
  const CefEvent event(" c ", "n", 3, extensions);
  extensions[0].second = std::string("changed");
  extensions.emplace_back("x", std::int64_t{1});
  EXPECT_EQ(event.event_class_id(), " c ");
  EXPECT_EQ(CefSerializer().serialize(event), "CEF:1|Quvela|Quvela Admin API|-| c |n|3|k= v ");
}

}  // namespace
}  // namespace qls::siem
