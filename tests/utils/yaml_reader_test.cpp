/*
 * Checks how YAML text becomes a tree of nodes: the type given to plain scalars, repeated and
 * merged keys, error messages with their positions, and the limits on size and depth. The typing
 * table goes through two helpers, one that wraps a scalar in a small document and one that turns
 * the resulting node into comparable text. The other tests mostly parse whole documents and walk
 * the tree. Failures are told apart by exception type: YamlError for the document, TextDecodeError
 * for its bytes and filesystem_error for the file.
 */
#include "utils/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace qls::utils::yaml {
namespace {

// The value of key "v" in a one-key document.
NodePtr value_of(const std::string& scalar) {
  // The scalar is pasted in as YAML source, so quotes, tags and block scalars work too; the body
  // of a block scalar must bring its own indentation, as in "|\n  yes\n".
  const NodePtr root = parse_yaml("v: " + scalar + "\n");
  for (const auto& [k, v] : root->entries())
    if (k->is(Kind::TEXT) && k->scalar_text() == "v") return v;
  // Records the failure without stopping; the typing test then ends at its ASSERT_TRUE before it
  // would use the null pointer.
  ADD_FAILURE() << "no key v";
  return nullptr;
}

// Kind and, for scalars, the value in one comparable text.
std::string describe(const Node& n) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a Kind missing here.
  switch (n.kind()) {
    case Kind::NULL_VALUE:
      return "null";
    case Kind::BOOLEAN:
      return n.as_bool() ? "bool:true" : "bool:false";
    case Kind::INTEGER:
      // Uses the text form because an integer may be wider than 64 bits, such as the 30-digit case
      // in the table.
      return "int:" + n.integer_text();
    case Kind::FLOAT: {
      const double d = n.as_double();
      // NaN is the one value unequal to itself. It gets a fixed text because to_string may print
      // its sign.
      if (d != d) return "float:nan";
      // to_string prints six decimals, so 1.5 becomes float:1.500000; infinities come out as inf
      // and -inf.
      return "float:" + std::to_string(d);
    }
    case Kind::DATE:
      // Dates and times are compared by their source text, so 2024-1-5 7:05:00 is expected back
      // without padding.
      return "date:" + n.scalar_text();
    case Kind::DATETIME:
      return "datetime:" + n.scalar_text();
    case Kind::TEXT:
      return "text:" + n.scalar_text();
    case Kind::SEQUENCE:
      return "seq";
    case Kind::MAPPING:
      return "map";
  }
  return "?";
}

// scalar is YAML source placed after "v: ", and expected is what describe returns for the node.
struct TypingCase {
  const char* scalar;
  const char* expected;
};

// A scalar that nearly fits a type stays text instead of raising an error: nULL and yEs have the
// wrong letter case, 08 has a digit that octal lacks, 1.0e3 has no sign in its exponent, and
// 2024-1-5 has no two-digit month. An explicit tag overrides this: !!int '12' is an integer
// although it is quoted.
TEST(YamlPlainScalarTyping, FollowsYaml11Rules) {
  // Colons make base-60 numbers: 190:20:30 is 190*3600 + 20*60 + 30 = 685230, and 1:30.5 is 90.5.
  // Groups after the first stop at 59, so 1:60 is text. Underscores are dropped, and a leading 0
  // means octal, so 017 is 15. Dates are matched by form and not against the calendar, which is
  // why 2024-02-30 is still a date.
  const TypingCase cases[] = {
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "text:nULL"},
      {"true", "bool:true"},
      {"True", "bool:true"},
      {"TRUE", "bool:true"},
      {"yes", "bool:true"},
      {"Yes", "bool:true"},
      {"YES", "bool:true"},
      {"on", "bool:true"},
      {"On", "bool:true"},
      {"ON", "bool:true"},
      {"false", "bool:false"},
      {"False", "bool:false"},
      {"FALSE", "bool:false"},
      {"no", "bool:false"},
      {"No", "bool:false"},
      {"NO", "bool:false"},
      {"off", "bool:false"},
      {"Off", "bool:false"},
      {"OFF", "bool:false"},
      {"y", "text:y"},
      {"Y", "text:Y"},
      {"n", "text:n"},
      {"N", "text:N"},
      {"yEs", "text:yEs"},
      {"0", "int:0"},
      {"-0", "int:0"},
      {"+12", "int:12"},
      {"-12", "int:-12"},
      {"1_000", "int:1000"},
      {"0b1010", "int:10"},
      {"-0b11", "int:-3"},
      {"017", "int:15"},
      {"0x1F", "int:31"},
      {"0x_ff", "int:255"},
      {"1:30", "int:90"},
      {"-1:00:00", "int:-3600"},
      {"190:20:30", "int:685230"},
      {"08", "text:08"},
      {"0b2", "text:0b2"},
      {"1:60", "text:1:60"},
      {"123456789012345678901234567890", "int:123456789012345678901234567890"},
      {"0x10000000000000000", "int:18446744073709551616"},
      {"1.5", "float:1.500000"},
      {"-1.", "float:-1.000000"},
      {"1_0.5", "float:10.500000"},
      {".5", "float:0.500000"},
      {"1.0e+3", "float:1000.000000"},
      {"1.0e3", "text:1.0e3"},
      {"1e+3", "text:1e+3"},
      {"1:30.5", "float:90.500000"},
      {".inf", "float:inf"},
      {"-.Inf", "float:-inf"},
      {"+.INF", "float:inf"},
      {".nan", "float:nan"},
      {".NaN", "float:nan"},
      {".NAN", "float:nan"},
      {".Nan", "text:.Nan"},
      {"1e+999", "text:1e+999"},
      {"1.0e+999", "float:inf"},
      {"2024-01-05", "date:2024-01-05"},
      {"2024-1-5", "text:2024-1-5"},
      {"2024-1-5 7:05:00", "datetime:2024-1-5 7:05:00"},
      {"2024-01-05T07:05:00Z", "datetime:2024-01-05T07:05:00Z"},
      {"2024-01-05 07:05:00.25 +01:00", "datetime:2024-01-05 07:05:00.25 +01:00"},
      {"2024-02-30", "date:2024-02-30"},
      {"2024-01-05 7:5:00", "text:2024-01-05 7:5:00"},
      {"10.0.0.5", "text:10.0.0.5"},
      {"host-a:514", "text:host-a:514"},
      {"'123'", "text:123"},
      {"\"yes\"", "text:yes"},
      {"!!str 12", "text:12"},
      {"!!int '12'", "int:12"},
      {"!!float 3", "float:3.000000"},
      {"!!bool 'on'", "bool:true"},
      {"!!null x", "null"},
      {"! 12", "text:12"},
      {"|\n  yes\n", "text:yes\n"},
      {">\n  12\n", "text:12\n"},
  };
  for (const auto& c : cases) {
    const NodePtr v = value_of(c.scalar);
    // Stops the whole table at a missing value, while a wrong type below lets the remaining cases
    // run.
    ASSERT_TRUE(v) << c.scalar;
    EXPECT_EQ(describe(*v), c.expected) << "scalar: " << c.scalar;
  }
}

TEST(YamlReader, EmptyDocumentsGiveEmptyMapping) {
  for (const char* text :
       {"", "# only a comment\n", "~", "null\n", "---\n", "---\n...\n", "\xEF\xBB\xBF"}) {
    // A null root, whether written as ~ or left out, is turned into a mapping, so callers can ask
    // for entries without a null check.
    const NodePtr root = parse_yaml(text);
    EXPECT_TRUE(root->is(Kind::MAPPING)) << text;
    EXPECT_TRUE(root->entries().empty()) << text;
  }
}

TEST(YamlReader, ByteOrderMarkIsIgnored) {
  const NodePtr root = parse_yaml("\xEF\xBB\xBFkey: 1\n");
  // If the mark were kept, it would become part of the first key and this lookup would find
  // nothing.
  ASSERT_NE(root->find("key"), nullptr);
  EXPECT_EQ(root->find("key")->integer_text(), "1");
}

TEST(YamlReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  const NodePtr root = parse_yaml("a: 1\nb: 2\na: 3\n");
  // The second a overwrites the value in place: the entries are a=3, b=2, not b=2, a=3.
  ASSERT_EQ(root->entries().size(), 2u);
  EXPECT_EQ(root->entries()[0].first->scalar_text(), "a");
  EXPECT_EQ(root->entries()[0].second->integer_text(), "3");
  EXPECT_EQ(root->entries()[1].first->scalar_text(), "b");
}

TEST(YamlReader, AnchorsAliasesAndMergeKeys) {
  // Merging fills in only the keys that are still absent. In list, extra comes first and gives
  // port 2, then base adds host and format but cannot replace the port. A quoted '<<' is an
  // ordinary key and merges nothing.
  const NodePtr root = parse_yaml(
      "base: &base {host: h, port: 1, format: json}\n"
      "extra: &extra {port: 2, envelope: bare}\n"
      "one: {<<: *base, port: 9}\n"
      "list: {<<: [*extra, *base]}\n"
      "copy: *base\n"
      "quoted: {'<<': x}\n");
  const Node* one = root->find("one");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->find("host")->scalar_text(), "h");
  EXPECT_EQ(one->find("port")->integer_text(), "9");  // explicit keys beat merged ones
  const Node* list = root->find("list");
  EXPECT_EQ(list->find("port")->integer_text(), "2");  // earlier mapping of the list wins
  EXPECT_EQ(list->find("envelope")->scalar_text(), "bare");
  EXPECT_EQ(list->find("format")->scalar_text(), "json");
  EXPECT_EQ(root->find("copy")->find("host")->scalar_text(), "h");
  EXPECT_EQ(root->find("quoted")->find("<<")->scalar_text(), "x");
}

// expected_part is searched for inside the message, so a case may check the wording, the position
// or both.
struct ErrorCase {
  const char* text;
  const char* expected_part;
};

TEST(YamlReader, RefusesBadDocumentsNamingLineAndColumn) {
  const ErrorCase cases[] = {
      {"a: 1\n---\nb: 2\n",
       "expected a single document in the stream, but found another document at line 2, column 1"},
      {"a: [1, 2\n", "line 2, column 1"},
      {"a: b: c\n", "mapping values are not allowed in this context at line 1, column 5"},
      {"a: !custom x\n",
       "could not determine a constructor for the tag '!custom' at line 1, column 4"},
      {"a: !!python/object x\n", "could not determine a constructor"},
      {"a: !!set {x}\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:set'"},
      {"a: !!int abc\n", "cannot read 'abc' as an integer at line 1, column 4"},
      {"a: *nothing\n", "found undefined alias 'nothing' at line 1, column 4"},
      {"a: &x [1, *x]\n", "found recursive alias 'x'"},
      {"? [1]\n: v\n", "found unhashable key at line 1, column 3"},
      {"a: {<<: 1}\n", "expected a mapping or list of mappings for merging at line 1, column 9"},
      {"a: {<<: [1]}\n", "expected a mapping for merging"},
      {"a: \"x\x01y\"\n", "control characters are not allowed at line 1, column 6"},
      {"a: 1\nb:\t\x07\n", "control characters are not allowed at line 2, column 4"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_yaml(c.text);
      // Does not leave the loop, so one accepted document does not hide the cases after it.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const YamlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_part), std::string::npos)
          << "text: " << c.text << "\nmessage: " << e.what();
    }
  }
}

TEST(YamlReader, InvalidUtf8IsADecodingErrorNotAYamlError) {
  // 0xC3 announces a two-byte sequence, but 0x28 is not a continuation byte.
  EXPECT_THROW((void)parse_yaml("a: \xC3\x28\n"), TextDecodeError);
  EXPECT_THROW((void)parse_yaml("a: \xED\xA0\x80\n"), TextDecodeError);  // encoded surrogate
}

TEST(YamlReader, AliasBombIsRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it ten times, so a1 stands for 100 leaves and a9 for ten
  // thousand million, from a text of well under a thousand bytes. The limit therefore has to count
  // expanded nodes, not input size.
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  try {
    (void)parse_yaml(text);
    FAIL() << "alias bomb accepted";
  } catch (const YamlError& e) {
    EXPECT_NE(std::string(e.what()).find("aliases expand to more than 100000 nodes"),
              std::string::npos)
        << e.what();
  }
}

TEST(YamlReader, DeepNestingIsRefused) {
  const std::string deep(MAX_NESTING_DEPTH + 1, '[');
  EXPECT_THROW((void)parse_yaml(deep), YamlError);
  // The limit itself is still allowed. This also shows that the root may be a sequence.
  const std::string ok = std::string(MAX_NESTING_DEPTH, '[') + std::string(MAX_NESTING_DEPTH, ']');
  EXPECT_TRUE(parse_yaml(ok)->is(Kind::SEQUENCE));
}

TEST(YamlReader, HugeIntegersStayExact) {
  const std::string digits(5000, '7');
  EXPECT_EQ(value_of(digits)->integer_text(), digits);
  EXPECT_FALSE(value_of(digits)->as_int64());
  // The largest 64-bit value still converts; one more gives an empty result while the node itself
  // stays valid.
  EXPECT_EQ(value_of("9223372036854775807")->as_int64(), INT64_MAX);
  EXPECT_FALSE(value_of("9223372036854775808")->as_int64());
  // Conversions from other bases are bounded.
  EXPECT_THROW((void)parse_yaml("v: 0x" + std::string(5000, 'f')), YamlError);
}

TEST(YamlReader, ReadsFilesAndReportsMissingOnes) {
  const test_support::TempDir tmp("qls-yaml-reader");
  const std::filesystem::path& dir = tmp.path();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(dir / "a.yaml") << "k: [1, two]\n";
  const NodePtr root = read_yaml_file(dir / "a.yaml");
  ASSERT_EQ(root->find("k")->items().size(), 2u);
  EXPECT_THROW((void)read_yaml_file(dir / "missing.yaml"), std::filesystem::filesystem_error);
  // A directory is tried on its own because on Linux opening one for reading can succeed, with
  // only the read failing.
  EXPECT_THROW((void)read_yaml_file(dir), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace qls::utils::yaml
