// Finding the end of a run of plain string bytes, the inner loop of every JSON
// string scan: sixteen bytes at a time with SSE2 where the machine has it,
// eight at a time otherwise.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qls::utils {

// Bytes that end a run: '"', '\\' and the controls below 0x20; with
// `StopAtHigh` also every byte from 0x80 up (the start of UTF-8 sequences).
template <bool StopAtHigh>
constexpr bool is_run_stop(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\' || (StopAtHigh && c >= 0x80);
}

// Number of bytes from `p` before the first stop byte, or `end - p`.
template <bool StopAtHigh>
inline std::size_t plain_run_length(const char* p, const char* end) noexcept {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // With StopAtHigh, a signed "below 0x20" takes the controls and every
    // byte from 0x80 up in one compare; else unsigned "at most 0x1F": the
    // byte is unchanged by a maximum with 0x1F.
    const __m128i low = StopAtHigh ? _mm_cmplt_epi8(bytes, space)
                                   : _mm_cmpeq_epi8(_mm_max_epu8(bytes, below_space), below_space);
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), low);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return static_cast<std::size_t>(p - start) + std::countr_zero(mask);
    p += 16;
  }
#endif
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  static_assert(std::endian::native == std::endian::little);
  const auto zero_bytes = [](std::uint64_t v) { return (v - ONES) & ~v; };
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    std::uint64_t stops =
        zero_bytes(x ^ (ONES * '"')) | zero_bytes(x ^ (ONES * '\\')) | ((x - ONES * 0x20) & ~x);
    if constexpr (StopAtHigh) stops |= x;
    stops &= HIGHS;
    // The lowest flagged byte is exact (a borrow only reaches higher bytes),
    // and the load is little-endian: it is the first stop byte.
    if (stops != 0) return static_cast<std::size_t>(p - start) + (std::countr_zero(stops) >> 3);
    p += 8;
  }
  while (p < end && !is_run_stop<StopAtHigh>(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - start);
}

}  // namespace qls::utils
