/*
 * Turns the text of one scalar into a typed node by trying hand-written recognisers in turn. Each
 * answers with an empty optional when the text is not of its form, so the plain route moves on and
 * ends at text, while the tagged route runs only the recognisers its tag calls for and turns a
 * miss into ScalarError. Integers travel as decimal strings, with BigNumber doing the base
 * conversions, so no machine integer limits their size. Nothing is kept between calls.
 */
#include "utils/yaml_scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qls::utils::yaml {

namespace {

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_null_word(std::string_view t) noexcept {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> bool_word(std::string_view t) noexcept {
  static constexpr std::array<std::string_view, 9> TRUE_WORDS = {
      "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 9> FALSE_WORDS = {
      "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : TRUE_WORDS)
    if (t == w) return true;
  for (auto w : FALSE_WORDS)
    if (t == w) return false;
  return std::nullopt;
}

// Unsigned big number in base 10^9, least significant limb first.
class BigNumber {
 public:
  // One Horner step: the number becomes number * factor + addend. A limb is below 10^9 and the
  // factor below 2^32, so v fits 64 bits. With limbs {999999999}, factor 10 and addend 5, v is
  // 9999999995, which leaves 999999995 in the limb and pushes a new limb 9.
  void multiply_add(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (auto& limb : limbs_) {
      const std::uint64_t v = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(v % BASE);
      carry = v / BASE;
    }
    while (carry) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
      carry /= BASE;
    }
  }

  std::string to_decimal() const {
    std::size_t top = limbs_.size();
    while (top > 0 && limbs_[top - 1] == 0) --top;
    if (top == 0) return "0";
    std::string out = std::to_string(limbs_[top - 1]);
    // Limbs below the top one are padded to nine digits, or their leading zeros would be lost: {5,
    // 1} gives "1" and then "000000005". The decrement inside the condition lets the unsigned
    // index stop after 0.
    for (std::size_t i = top - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t BASE = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;
};

std::uint32_t digit_value(char c) noexcept {
  if (is_digit(c)) return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

std::string strip_underscores(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t)
    if (c != '_') out += c;
  return out;
}

// Zero loses its sign, so "-0x0" gives "0". The comparison relies on magnitudes without leading
// zeros.
std::string signed_decimal(bool negative, std::string magnitude) {
  if (negative && magnitude != "0") return "-" + magnitude;
  return magnitude;
}

// Every character must already be a digit of the base. Each digit walks over all limbs so far, so
// the cost grows with the square of the length, and the count is checked first. "1F" in base 16
// goes 1, then 1 * 16 + 15 = 31.
std::string convert_base(std::string_view digits, std::uint32_t base) {
  if (digits.size() > MAX_CONVERTED_INTEGER_DIGITS)
    throw ScalarError("integer has too many digits to convert (more than " +
                      std::to_string(MAX_CONVERTED_INTEGER_DIGITS) + ")");
  BigNumber n;
  for (char c : digits) n.multiply_add(base, digit_value(c));
  return n.to_decimal();
}

std::string strip_leading_zeros(std::string digits) {
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  return digits;
}

bool all_of(std::string_view t, bool (*pred)(char) noexcept) noexcept {
  for (char c : t)
    if (!pred(c)) return false;
  return true;
}

bool digit_or_underscore(char c) noexcept { return is_digit(c) || c == '_'; }
bool octal_or_underscore(char c) noexcept { return (c >= '0' && c <= '7') || c == '_'; }
bool binary_or_underscore(char c) noexcept { return c == '0' || c == '1' || c == '_'; }
bool hex_or_underscore(char c) noexcept { return is_hex(c) || c == '_'; }
// Letters a to f count as digits too. For binary and float text this makes no difference, because
// the callers test the allowed characters first.
bool has_digit(std::string_view t) noexcept {
  for (char c : t)
    if (is_hex(c)) return true;
  return false;
}

// Base-60 groups after the first part: (":" [0-5]?[0-9])+. Fills `groups`.
bool sexagesimal_groups(std::string_view t, std::vector<std::uint32_t>& groups) {
  if (t.empty()) return false;
  while (!t.empty()) {
    if (t[0] != ':') return false;
    t.remove_prefix(1);
    std::size_t n = 0;
    while (n < t.size() && n < 2 && is_digit(t[n])) ++n;
    if (n == 0) return false;
    // A two-digit group stops at 59, so ":60" is refused, while a single digit may be 0 to 9. A
    // third digit is left over and fails the colon test in the next round.
    if (n == 2 && t[0] > '5') return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + digit_value(t[i]);
    groups.push_back(v);
    t.remove_prefix(n);
  }
  return true;
}

// Integer forms of YAML 1.1; absent when the text is no integer.
std::optional<std::string> integer_decimal(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // Both prefixes are tested before the leading-zero branch, which would refuse their letter as no
  // octal digit. A bare "0b" is too short for this branch and is refused there.
  if (body.size() > 2 && body.substr(0, 2) == "0b") {
    const auto rest = body.substr(2);
    if (!all_of(rest, binary_or_underscore) || !has_digit(rest)) return std::nullopt;
    return signed_decimal(negative, convert_base(strip_underscores(rest), 2));
  }
  if (body.size() > 2 && body.substr(0, 2) == "0x") {
    const auto rest = body.substr(2);
    if (!all_of(rest, hex_or_underscore) || !has_digit(rest)) return std::nullopt;
    return signed_decimal(negative, convert_base(strip_underscores(rest), 16));
  }
  if (body == "0") return "0";
  // "0755" is octal and gives 7 * 64 + 5 * 8 + 5 = 493; "089" is no integer and ends up as text.
  if (body[0] == '0') {
    if (!all_of(body.substr(1), octal_or_underscore)) return std::nullopt;
    return signed_decimal(negative, convert_base(strip_underscores(body), 8));
  }
  if (body[0] < '1' || body[0] > '9') return std::nullopt;
  const auto colon = body.find(':');
  const auto first = body.substr(0, colon);
  if (!all_of(first, digit_or_underscore)) return std::nullopt;
  if (colon == std::string_view::npos)
    return signed_decimal(negative, strip_leading_zeros(strip_underscores(first)));
  // Base 60, most significant part first: "1:30:05" has head 1 and groups 30 and 5, so 1 * 60 + 30
  // = 90 and 90 * 60 + 5 = 5405.
  std::vector<std::uint32_t> groups;
  if (!sexagesimal_groups(body.substr(colon), groups)) return std::nullopt;
  const std::string head = strip_underscores(first);
  // A group multiplies by 60, which is below 100, so two digits per group is an upper bound for
  // what it adds to the result's length.
  if (head.size() + 2 * groups.size() > MAX_CONVERTED_INTEGER_DIGITS)
    throw ScalarError("integer has too many digits to convert (more than " +
                      std::to_string(MAX_CONVERTED_INTEGER_DIGITS) + ")");
  BigNumber n;
  for (char c : head) n.multiply_add(10, digit_value(c));
  for (auto g : groups) n.multiply_add(60, g);
  return signed_decimal(negative, n.to_decimal());
}

double parse_double(std::string_view digits) {
  // digits: no sign, no underscores, e.g. "1.5e+3", "1.", ".5".
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars leaves value unchanged here, so the sign of the exponent picks the result:
  // "1.5e-999" gives 0 and "1.5e+999" infinity. Reading digits[e + 1] stays in range because
  // split_exponent has insisted on a sign and a digit after the e.
  if (ec == std::errc::result_out_of_range) {
    const auto e = digits.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && digits[e + 1] == '-';
    return tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nan("");
  return value;
}

// Optional exponent ([eE][-+][0-9]+) at the end of `t`; returns the rest.
bool split_exponent(std::string_view t, std::string_view& mantissa) {
  const auto e = t.find_first_of("eE");
  mantissa = t.substr(0, e);
  if (e == std::string_view::npos) return true;
  const auto exp = t.substr(e + 1);
  // The sign is required: "1.5e+3" is a float, "1.5e3" ends up as text.
  return exp.size() >= 2 && (exp[0] == '-' || exp[0] == '+') &&
         all_of(exp.substr(1), [](char c) noexcept { return c >= '0' && c <= '9'; });
}

// Float forms of YAML 1.1; absent when the text is no float.
std::optional<double> float_value(std::string_view t) {
  // Tested before the sign is taken off, so "-.nan" is not a float.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::nan("");
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return sign * std::numeric_limits<double>::infinity();
  if (body.empty()) return std::nullopt;
  if (body[0] == '.') {
    std::string_view mantissa;
    // Only the .inf words above may have a sign before the dot: ".5" is a float, "-.5" is not.
    if (t[0] == '-' || t[0] == '+') return std::nullopt;
    if (!split_exponent(body, mantissa) || !all_of(mantissa.substr(1), digit_or_underscore) ||
        !has_digit(mantissa))
      return std::nullopt;
    return parse_double(strip_underscores(body));
  }
  if (!is_digit(body[0])) return std::nullopt;
  const auto colon = body.find(':');
  // A colon needs a dot after it, otherwise the text is left to integer_decimal: "1:30" is the
  // integer 90, "1:30.5" the float 90.5.
  if (colon != std::string_view::npos) {
    const auto dot = body.find('.');
    if (dot == std::string_view::npos || dot < colon) return std::nullopt;
    const auto first = body.substr(0, colon);
    if (!all_of(first, digit_or_underscore) || !all_of(body.substr(dot + 1), digit_or_underscore))
      return std::nullopt;
    std::vector<std::uint32_t> groups;
    if (!sexagesimal_groups(body.substr(colon, dot - colon), groups)) return std::nullopt;
    double value = parse_double(strip_underscores(first));
    // The last group is held back and joined to the fraction, so both are converted in one piece:
    // "1:02:30.5" gives 1 * 60 + 2 = 62, then 62 * 60 + 30.5 = 3750.5.
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) value = value * 60 + groups[i];
    const std::string last = std::to_string(groups.back()) + strip_underscores(body.substr(dot));
    return sign * (value * 60 + parse_double(last));
  }
  std::string_view mantissa;
  if (!split_exponent(body, mantissa)) return std::nullopt;
  const auto dot = mantissa.find('.');
  // The dot sets a float apart from an integer, so "12" and "1e+3" are both refused here; the
  // first becomes an integer, the second text.
  if (dot == std::string_view::npos || !all_of(mantissa.substr(0, dot), digit_or_underscore) ||
      !all_of(mantissa.substr(dot + 1), digit_or_underscore))
    return std::nullopt;
  return sign * parse_double(strip_underscores(body));
}

std::size_t count_digits(std::string_view t, std::size_t pos, std::size_t max) noexcept {
  std::size_t n = 0;
  while (pos + n < t.size() && n < max && is_digit(t[pos + n])) ++n;
  return n;
}

// DATE for "YYYY-MM-DD"; DATETIME for the long form; absent otherwise.
std::optional<Kind> timestamp_kind(std::string_view t) noexcept {
  if (count_digits(t, 0, 4) != 4 || t.size() < 8 || t[4] != '-') return std::nullopt;
  std::size_t p = 5;
  const std::size_t month = count_digits(t, p, 2);
  if (month == 0 || p + month >= t.size() || t[p + month] != '-') return std::nullopt;
  p += month + 1;
  const std::size_t day = count_digits(t, p, 2);
  if (day == 0) return std::nullopt;
  p += day;
  if (p == t.size()) {
    // Short fields are allowed only when a time follows: "2024-1-5" is text, "2024-1-5 10:00:00" a
    // date-time.
    if (month == 2 && day == 2) return Kind::DATE;
    return std::nullopt;
  }
  if (t[p] == 'T' || t[p] == 't') {
    ++p;
  } else {
    const std::size_t start = p;
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
    if (p == start) return std::nullopt;
  }
  const std::size_t hour = count_digits(t, p, 2);
  if (hour == 0) return std::nullopt;
  p += hour;
  for (int i = 0; i < 2; ++i) {
    if (p >= t.size() || t[p] != ':' || count_digits(t, p + 1, 2) != 2) return std::nullopt;
    p += 3;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && is_digit(t[p])) ++p;
  }
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
  if (p == t.size()) return Kind::DATETIME;
  if (t[p] == 'Z') return p + 1 == t.size() ? std::optional{Kind::DATETIME} : std::nullopt;
  if (t[p] != '-' && t[p] != '+') return std::nullopt;
  ++p;
  const std::size_t zh = count_digits(t, p, 2);
  if (zh == 0) return std::nullopt;
  p += zh;
  // Offset minutes need a colon: "+5:30" and "+05" pass, while "+0530" leaves "30" over and is
  // refused.
  if (p < t.size() && t[p] == ':' && count_digits(t, p + 1, 2) == 2) p += 3;
  if (p != t.size()) return std::nullopt;
  return Kind::DATETIME;
}

}  // namespace

NodePtr resolve_plain_scalar(std::string_view text, Mark mark) {
  if (is_null_word(text)) return Node::null_value(mark);
  if (auto b = bool_word(text)) return Node::boolean(*b, mark);
  // Float and integer forms cannot overlap, since the first carry a dot and the second never do.
  // An over-long integer throws out of integer_decimal and does not fall back to text.
  if (auto f = float_value(text)) return Node::floating(*f, mark);
  if (auto i = integer_decimal(text)) return Node::integer(std::move(*i), mark);
  if (auto k = timestamp_kind(text)) return Node::timestamp(*k, std::string(text), mark);
  return Node::text(std::string(text), mark);
}

bool is_merge_key(std::string_view plain_text) noexcept { return plain_text == "<<"; }

NodePtr construct_tagged_scalar(std::string_view tag, std::string_view text, Mark mark) {
  if (tag.substr(0, TAG_PREFIX.size()) != TAG_PREFIX)
    throw ScalarError("could not determine a constructor for the tag '" + std::string(tag) + "'");
  const auto type = tag.substr(TAG_PREFIX.size());
  // Declared to return NodePtr though it only throws, so that a branch can end in a return.
  const auto refuse = [&](std::string_view what) -> NodePtr {
    throw ScalarError("cannot read '" + std::string(text) + "' as " + std::string(what));
  };
  if (type == "str") return Node::text(std::string(text), mark);
  if (type == "null") return Node::null_value(mark);
  if (type == "bool") {
    if (auto b = bool_word(text)) return Node::boolean(*b, mark);
    return refuse("a boolean");
  }
  if (type == "int") {
    if (auto i = integer_decimal(text)) return Node::integer(std::move(*i), mark);
    return refuse("an integer");
  }
  if (type == "float") {
    if (auto f = float_value(text)) return Node::floating(*f, mark);
    // Integer forms are welcome under a float tag: "0x10" becomes "16" and then 16.0. The sign is
    // cut off first because parse_double takes none. A decimal integer beyond the range of double
    // comes back as infinity.
    if (auto i = integer_decimal(text)) {
      const bool negative = (*i)[0] == '-';
      const double magnitude = parse_double(std::string_view(*i).substr(negative ? 1 : 0));
      return Node::floating(negative ? -magnitude : magnitude, mark);
    }
    return refuse("a float");
  }
  if (type == "timestamp") {
    if (auto k = timestamp_kind(text)) return Node::timestamp(*k, std::string(text), mark);
    return refuse("a timestamp");
  }
  throw ScalarError("could not determine a constructor for the tag '" + std::string(tag) + "'");
}

}  // namespace qls::utils::yaml
