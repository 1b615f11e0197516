// The JSON value type of the program: object members keep document order,
// integers keep their exact decimal digits whatever their size, other numbers
// are doubles. Strings hold UTF-8; a lone surrogate that arrived as a \u
// escape is kept in its generalised three-byte form (ED A0 80..ED BF BF) so
// that writers producing UTF-8 can refuse it while ASCII writers escape it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qls::utils::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// Exact decimal text of an integer ("-12", "123456789012345678901234567890").
struct IntegerText {
  std::string digits;
  bool operator==(const IntegerText&) const = default;
};

class Value {
 public:
  enum class Kind { null, boolean, integer, number, string, array, object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(IntegerText{std::to_string(i)}) {}
  Value(std::int64_t i) : v_(IntegerText{std::to_string(i)}) {}
  Value(IntegerText i) : v_(std::move(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_integer() const noexcept { return kind() == Kind::integer; }
  bool is_double() const noexcept { return kind() == Kind::number; }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Accessors; each throws std::bad_variant_access on another kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& integer_text() const { return std::get<IntegerText>(v_).digits; }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The integer as int64 when it is an integer that fits; otherwise absent.
  std::optional<std::int64_t> as_int64() const;

  // Member lookup on an object (null for another kind or a missing name).
  const Value* find(std::string_view name) const;

  // Sets a member of an object: a present name keeps its position and takes
  // the new value, a new name goes last. Throws on another kind.
  void set(std::string name, Value value);

  // Structural equality; integers compare by their digits, doubles by value.
  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, IntegerText, double, std::string, Array, Object> v_;
};

class JsonParseError : public std::runtime_error {
 public:
  JsonParseError(const std::string& message, std::size_t offset)
      : std::runtime_error(message), offset_(offset) {}
  // Byte offset in the input where the fault was found.
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// Reading a text would take more memory than ParseOptions::max_index_bytes.
class JsonLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One value or member name of an indexed text. For a scalar, `size` is the
// length of its text (a string's bytes between the quotes); for an array or
// object, the number of nodes of its subtree, itself included. An object's
// nodes are its own, then each member's name and value in turn.
struct Node {
  enum class Kind : std::uint8_t {
    null,
    boolean_false,
    boolean_true,
    integer,
    number,  // with a fraction or exponent, or NaN / Infinity / -Infinity
    string,
    escaped_string,  // holds at least one backslash escape
    array,
    object,
  };
  static constexpr std::uint32_t MAX_SIZE = (1U << 28) - 1;

  std::uint32_t offset;  // of the value's text (a string's first byte after the quote)
  std::uint32_t info;    // kind in the low 4 bits, size above

  Kind kind() const noexcept { return static_cast<Kind>(info & 0xF); }
  std::uint32_t size() const noexcept { return info >> 4; }
  static Node make(Kind kind, std::size_t offset, std::size_t size) noexcept {
    return {static_cast<std::uint32_t>(offset),
            static_cast<std::uint32_t>(size << 4) | static_cast<std::uint32_t>(kind)};
  }
};

// Where the items of an array left as text (see ParseOptions) lie in the
// input, and the index of each (see utils/json_view.hpp).
struct RawArrayItems {
  // The item's text is exactly what the compact writer gives for its value.
  static constexpr std::uint32_t COMPACT = 1;
  // Some object in the item repeats a member name (or has a name with an
  // escape, which is not compared): read its text as a Value, not by index.
  static constexpr std::uint32_t REPEATED_NAMES = 2;
  // No string in the item, name or value, holds a backslash escape: each is
  // bytes of the text, UTF-8 without a surrogate.
  static constexpr std::uint32_t NO_ESCAPES = 4;
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t node;  // the item's first node in `nodes`
    std::uint32_t flags;
  };
  // False until an array was read at the path.
  bool seen = false;
  // Items of that array, those beyond ParseOptions::max_raw_items included.
  std::size_t count = 0;
  // The items of the last array read at the path, in order.
  std::vector<Span> spans;
  std::vector<Node> nodes;
};

struct ParseOptions {
  // Accept the literals NaN, Infinity and -Infinity as doubles.
  bool allow_non_finite = true;
  // Deeper nesting is refused with a JsonParseError.
  std::size_t max_depth = 1000;
  // When `raw_items` is set, an array reached from the root through object
  // members with exactly these names (for example {"result", "data"}) is
  // checked as strictly as the rest but not built: it reads as an empty
  // array and the places of its items, with their index, go to `raw_items`.
  // Parsing an item's text later gives the value the item would have had.
  // Texts of 256 MiB or more are refused in this mode.
  std::vector<std::string_view> raw_array_path;
  RawArrayItems* raw_items = nullptr;
  // Items of the raw array beyond this many are checked and counted, but not
  // kept in `raw_items`.
  std::size_t max_raw_items = static_cast<std::size_t>(-1);
  // What reading may take: each value built counts as one object member, the
  // raw items' index as its spans and nodes. Passing it throws JsonLimitError.
  std::size_t max_index_bytes = static_cast<std::size_t>(-1);
};

// Reads one JSON text (surrounding whitespace allowed, nothing else after it).
// Input must be UTF-8. A repeated member name keeps its first position and
// its last value. A number with a fraction or exponent too large for a double
// becomes an infinity. Throws JsonParseError.
Value parse(std::string_view text, const ParseOptions& options = {});

class JsonWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WriteOptions {
  // Escape every non-ASCII character as \uXXXX (surrogate pairs above the
  // basic plane); otherwise write UTF-8 as it is.
  bool ensure_ascii = false;
  // Sort object members by name (code point order).
  bool sort_keys = false;
  // Pretty-print with this many blanks per level ("," line ends, ": ");
  // absent gives the compact form ("," and ":").
  std::optional<int> indent;
  // Write NaN / Infinity / -Infinity instead of refusing them.
  bool allow_non_finite = false;
};

// Writes a value. Strings escape only '"', '\\' and U+0000..U+001F (as \b \f
// \n \r \t or \u00xx); doubles in the shortest text that reads back to the
// same double, ".0" kept when integral, exponent form below 1e-4 and from
// 1e16 (1e-05, 1e+16). Throws JsonWriteError for a non-finite number (unless
// allowed) and, without ensure_ascii, for a lone surrogate.
std::string write(const Value& value, const WriteOptions& options = {});
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});

// Which characters write_string escapes. Every kind escapes '"', '\\' and
// U+0000..U+001F (as \b \f \n \r \t or \u00xx).
enum class StringEscapes {
  // The writer's: UTF-8 copied; invalid UTF-8 or a lone surrogate throws.
  JSON_UTF8,
  // The writer's with ensure_ascii: every non-ASCII character as \uxxxx (a
  // pair beyond U+FFFF); invalid UTF-8 throws.
  JSON_ASCII,
  // Every other byte copied unchecked (a job fingerprint's canonical text).
  RAW_UTF8,
  // Everything outside U+0020..U+007E as \uxxxx, invalid UTF-8 as \ufffd,
  // nothing thrown (a checkpoint file).
  PRINTABLE_ASCII,
};

// Appends the JSON string literal of `text` (quotes included), escaped as
// `escapes` says; throws JsonWriteError where it says so.
void write_string(std::string& out, std::string_view text, StringEscapes escapes);
// The writer's own rules: JSON_ASCII with `ensure_ascii`, else JSON_UTF8.
void write_string(std::string& out, std::string_view text, bool ensure_ascii = false);

// Appends the shortest round-trip text of a finite double as described above.
void write_double(std::string& out, double d);

}  // namespace qls::utils::json
