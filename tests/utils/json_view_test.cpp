/*
 * Compares JSON read in place, through views onto an indexed document, with the tree that parse
 * builds from the same text. Views are turned back into Values recursively and both sides are
 * written out, so a difference in order, digits, escapes or merging shows as different text.
 * Further tests cover member lookup and the flags that indexing returns about a text.
 */
#include "utils/json_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qls::utils::json {
namespace {

// The view as the Value it stands for, built only through the view's own
// accessors, so that it can be compared with what parse gives.
Value value_of(const View& view) {
  switch (view.kind()) {
    case Value::Kind::null:
      return Value();
    case Value::Kind::boolean:
      return Value(view.as_bool());
    case Value::Kind::integer:
      // The raw digits are copied, since an integer may be too long for any built-in type.
      return Value(IntegerText{std::string(view.raw())});
    case Value::Kind::number:
      return Value(view.as_double());
    case Value::Kind::string:
      return Value(view.string());
    case Value::Kind::array: {
      Array items;
      view.for_each_item([&](const View& item) { items.push_back(value_of(item)); });
      return Value(std::move(items));
    }
    case Value::Kind::object: {
      Object members;
      // A name is itself a view and may hold escapes, hence string() and not raw(). emplace_back
      // merges nothing, so repeated names must already be merged when they arrive here.
      view.for_each_member([&](const View& name, const View& value) {
        members.emplace_back(name.string(), value_of(value));
      });
      return Value(std::move(members));
    }
  }
  return Value();
}

// Written so that NaN compares equal to itself.
std::string shown(const Value& value) {
  // Both options are needed by the texts below: the default writer throws on a lone surrogate and
  // on NaN or infinity.
  return write(value, {.ensure_ascii = true, .allow_non_finite = true});
}

TEST(JsonView, ReadsInPlaceWhatParseReads) {
  const std::vector<std::string> texts = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "123456789012345678901234567890",
      "1.5",
      "-2.5e-3",
      "1e400",
      "NaN",
      "-Infinity",
      R"("")",
      R"("plain")",
      R"("a\"b\\c\/d\n\t\u0001é\u00e9")",
      R"("\ud83d\ude00 and a lone \ud800")",
      "[]",
      "{}",
      " [ 1 , [ ] , { } ] ",
      R"({"id":"x","user":{"id":7,"tags":["a",{"k":null}]},"n":-1.0})",
      R"({"k":1,"k":2,"j":{"a":1,"a":[3]}})",  // merged as parse merges them
      R"({"\u0069d":"escaped name","id2":1})",
  };
  for (const auto& text : texts) {
    const Document document = Document::parse(text);
    EXPECT_EQ(shown(value_of(document.root())), shown(parse(text))) << text;
    // Here the document is made from a parsed Value instead of text. The temporary lives until the
    // end of the statement, long enough for value_of to copy everything out.
    EXPECT_EQ(shown(value_of(Document::of(parse(text)).root())), shown(parse(text))) << text;
  }
}

TEST(JsonView, FindsMembersAndDecodesOnlyEscapedStrings) {
  // Only this document repeats a, first as a string and then as 0, so finding an integer proves
  // that the last value won.
  const Document document = Document::parse(R"({"a":"x","\u0062":"y\n","c":{"d":[1,2]},"a":0})");
  const Document plain = Document::parse(R"({"a":"x","\u0062":"y\n","c":{"d":[1,2]}})");
  const View root = plain.root();
  EXPECT_EQ(root.find("a").raw(), "x");
  EXPECT_FALSE(root.find("a").has_escapes());
  EXPECT_EQ(root.find("b").string(), "y\n");
  EXPECT_EQ(root.find("b").raw(), R"(y\n)");
  EXPECT_TRUE(root.find("c").find("d").is_array());
  EXPECT_FALSE(root.find("c").find("d").empty());
  // A failed lookup gives a view that tests false, and so does a lookup inside a string.
  EXPECT_FALSE(root.find("missing"));
  EXPECT_FALSE(root.find("a").find("a"));  // not an object
  // A repeated name reads as parse merges it: first place, last value.
  EXPECT_TRUE(document.root().find("a").is_integer());
  const Document huge = Document::parse("1e999");
  EXPECT_TRUE(std::isinf(huge.root().as_double()));
}

TEST(JsonView, IndexFlags) {
  struct Case {
    std::string text;
    bool compact;
    bool repeated;
    bool escapes;
  };
  // 52 names that differ (below the 64 that are compared), so that some share
  // a bit of the object's name hashes and are compared without being equal.
  std::string wide;
  // Each of 26 letters gives two names, such as a and ax, each with a comma in front; the next
  // statement cuts the first comma and adds the braces.
  for (char c = 'a'; c <= 'z'; ++c)
    for (const std::string tail : {"", "x"}) wide += std::string(",\"") + c + tail + "\":0";
  wide = "{" + wide.substr(1) + "}";
  const std::vector<Case> cases = {
      {R"({"a":[1,-0,1.5,1e-05,1e+16],"b":{"c":"\u0001\"\\\n"},"d":true})", true, false, true},
      {R"({"a": 1})", false, false, false},
      {R"( {"a":1})", false, false, false},
      {R"({"s":"\/"})", false, false, true},
      {R"({"s":"\u001F"})", false, false, true},
      {R"({"s":"\u0041"})", false, false, true},
      {R"({"n":1.50})", false, false, false},
      {R"({"n":NaN})", false, false, false},
      {R"({"a":1,"a":1})", false, true, false},
      {R"([{"a":1},{"a":1}])", true, false, false},
      {R"({"o":{"a":1,"b":{"a":2},"a":3}})", false, true, false},
      {R"({"\u0061":1})", false, true, true},
      {R"({"s":"Sécurité","t":"a=b|c"})", true, false, false},
      {wide, true, false, false},
      {wide.substr(0, wide.size() - 1) + R"(,"mx":1})", false, true, false},
  };
  for (const auto& c : cases) {
    std::vector<Node> nodes;
    const auto flags = index_text(c.text, nodes);
    EXPECT_EQ((flags & RawArrayItems::COMPACT) != 0, c.compact) << c.text;
    EXPECT_EQ((flags & RawArrayItems::REPEATED_NAMES) != 0, c.repeated) << c.text;
    // This flag is stored the other way round: the bit is set when there are no escapes.
    EXPECT_EQ((flags & RawArrayItems::NO_ESCAPES) == 0, c.escapes) << c.text;
  }
  std::vector<Node> nodes;
  // Malformed text throws, so no flags come back for it.
  EXPECT_THROW(index_text(R"({"a":1,})", nodes), JsonParseError);
}

}  // namespace
}  // namespace qls::utils::json
