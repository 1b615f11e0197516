#include "siem/format/cef_serializer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qls::siem {
namespace {

// Bytes that one of the two rules escapes or replaces: bit 0 for header
// values (\ | LF CR NUL), bit 1 for extension values (\ = LF CR NUL); bits 2
// and 3 the same for text without backslash, line end or NUL.
constexpr auto ESCAPED_BYTES = [] {
  std::array<unsigned char, 256> table{};
  for (const unsigned char c : {'\\', '\n', '\r', '\0'}) table[c] = 3;
  table[static_cast<unsigned char>('|')] = 1 | 4;
  table[static_cast<unsigned char>('=')] = 2 | 8;
  return table;
}();

// A word with every byte set to `c`.
constexpr std::uint64_t broadcast(unsigned char c) { return 0x0101010101010101ULL * c; }

// The high bit of the lowest byte of `word` that equals `c` is set (bits above
// it may be set falsely; only the lowest one counts).
constexpr std::uint64_t byte_match(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ broadcast(c);
  return (x - broadcast(0x01)) & ~x & broadcast(0x80);
}

// Index of the first byte at or after `i` that the rule escapes, or the size.
// Scans sixteen bytes at a time with SSE2, else (and for the last few) eight.
#if defined(__SSE2__)
// The bytes among sixteen that the rule escapes, as bits.
template <char Special, bool Plain = false>
unsigned escaped_bits(__m128i bytes) {
  if constexpr (Plain)
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(Special))));
  const __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8(Special))),
                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                             _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))),
                                _mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// The same for the first `size` (< 16) bytes at `at`, with one load of
// sixteen: the caller sees that they lie in one 4 KiB page, so reading the
// bytes after the value (whose bits are dropped) cannot fault.
template <char Special, bool Plain>
__attribute__((no_sanitize_address)) unsigned escaped_bits_of_short(const char* at,
                                                                    std::size_t size) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return escaped_bits<Special, Plain>(bytes) & ((1U << size) - 1);
}
#endif

// With `Plain`, for text known to hold no backslash, line end or NUL (a JSON
// string without escapes): only the rule's own byte is looked for.
template <char Special, bool Plain = false>
std::size_t find_escaped(const char* data, std::size_t size, std::size_t i) {
  constexpr unsigned char mask = Plain ? (Special == '|' ? 4 : 8) : (Special == '|' ? 1 : 2);
  const auto first_hit = [](const char* at) -> std::size_t {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    const std::uint64_t hits = Plain ? byte_match(word, Special)
                                     : byte_match(word, '\\') | byte_match(word, Special) |
                                           byte_match(word, '\n') | byte_match(word, '\r') |
                                           byte_match(word, '\0');
    return hits == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(hits) >> 3);
  };
#if defined(__SSE2__)
  if (i == size) return size;
  if (size - i < 16) {
    // Most values are short: one load when it stays in a page.
    const char* const at = data + i;
    if ((reinterpret_cast<std::uintptr_t>(at) & 4095) <= 4096 - 16) {
      const unsigned hits = escaped_bits_of_short<Special, Plain>(at, size - i);
      return hits ? i + std::countr_zero(hits) : size;
    }
  } else {
    // Sixteen bytes at a time, the last sixteen overlapping bytes already
    // searched as below.
    const auto hits16 = [](const char* at) {
      return escaped_bits<Special, Plain>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    };
    for (; i + 16 <= size; i += 16)
      if (const unsigned hits = hits16(data + i)) return i + std::countr_zero(hits);
    if (i == size) return size;
    const unsigned hits = hits16(data + size - 16);
    return hits ? size - 16 + std::countr_zero(hits) : size;
  }
#endif
  if (size - i < 8) {
    for (; i < size; ++i)
      if (ESCAPED_BYTES[static_cast<unsigned char>(data[i])] & mask) return i;
    return size;
  }
  for (; i + 8 <= size; i += 8)
    if (const auto hit = first_hit(data + i); hit < 8) return i + hit;
  if (i == size) return size;
  // The last eight bytes, overlapping bytes already searched (none of them
  // escaped, as the search began at least eight bytes before the end).
  const auto hit = first_hit(data + size - 8);
  return hit < 8 ? size - 8 + hit : size;
}

// One pass: backslash first in the rules' order only matters for a multi-pass
// replace, and a single pass never re-escapes what it added. Runs of plain
// bytes are appended whole. NUL has no escape in CEF, and a receiver ends a
// message at it: it is replaced, never written.
template <char Special, class Out, bool Plain = false>
void escape_value(Out& out, std::string_view value) {
  const char* const data = value.data();
  const std::size_t size = value.size();
  std::size_t start = 0;
  for (std::size_t i = find_escaped<Special, Plain>(data, size, 0); i < size;
       i = find_escaped<Special, Plain>(data, size, i + 1)) {
    out.append(data + start, i - start);
    const char c = data[i];
    start = i + 1;
    if (c == '\0') {
      out += CEF_NUL_REPLACEMENT;
      continue;
    }
    const char pair[2] = {'\\', c == '\n' ? 'n' : c == '\r' ? 'r' : c};
    out.append(pair, 2);
  }
  out.append(data + start, size - start);
}

struct ExtensionValueWriter {
  std::string& out;
  void operator()(const std::string& text) const { escape_cef_extension_value(out, text); }
  void operator()(std::int64_t number) const {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
  }
  void operator()(const CefBigInteger& number) const { out += number.digits; }
};

}  // namespace

void escape_cef_header_value(std::string& out, std::string_view value) {
  escape_value<'|'>(out, value);
}

void escape_cef_extension_value(std::string& out, std::string_view value) {
  escape_value<'='>(out, value);
}

void escape_cef_header_value(TextWriter& out, std::string_view value) {
  escape_value<'|'>(out, value);
}

void escape_cef_extension_value(TextWriter& out, std::string_view value) {
  escape_value<'='>(out, value);
}

void escape_plain_cef_header_value(TextWriter& out, std::string_view value) {
  escape_value<'|', TextWriter, true>(out, value);
}

void escape_plain_cef_extension_value(TextWriter& out, std::string_view value) {
  escape_value<'=', TextWriter, true>(out, value);
}

bool needs_cef_extension_escape(std::string_view value) noexcept {
  return find_escaped<'='>(value.data(), value.size(), 0) != value.size();
}

CefSerializer::CefSerializer(std::string device_vendor, std::string device_product,
                             std::string device_version)
    : device_vendor_(std::move(device_vendor)),
      device_product_(std::move(device_product)),
      device_version_(std::move(device_version)) {
  header_prefix_ = "CEF:";
  header_prefix_ += CEF_VERSION;
  for (const auto* field : {&device_vendor_, &device_product_, &device_version_}) {
    header_prefix_ += '|';
    escape_cef_header_value(header_prefix_, *field);
  }
  header_prefix_ += '|';
}

void CefSerializer::serialize_to(std::string& out, const CefEvent& event) const {
  out += header_prefix_;
  escape_cef_header_value(out, event.event_class_id());
  out += '|';
  escape_cef_header_value(out, event.name());
  out += '|';
  if (event.severity() == 10)
    out += "10";
  else
    out += static_cast<char>('0' + event.severity());
  out += '|';
  bool first = true;
  for (const auto& [key, value] : event.extensions()) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += '=';
    std::visit(ExtensionValueWriter{out}, value);
  }
}

std::string CefSerializer::serialize(const CefEvent& event) const {
  std::string out;
  serialize_to(out, event);
  return out;
}

}  // namespace qls::siem
