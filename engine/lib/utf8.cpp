/*
 * Measures the valid UTF-8 prefix of a text, in 32-byte and 8-byte steps over ASCII and by whole
 * sequences elsewhere.
 */
#include "engine/lib/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace respondo {

std::size_t valid_utf8_prefix(std::string_view text) {
  const char* begin = text.data();
  const char* p = begin;
  const char* end = begin + text.size();
  while (p < end) {
    // ASCII runs dominate: test 32 bytes at a time, then eight.
#if defined(__SSE2__)
    while (end - p >= 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // One set top bit among the 32 bytes ends the wide steps; the narrower steps below then
      // advance up to that byte.
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      p += 32;
    }
#endif
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    // p still points at the rejected sequence's first byte, so none of it is counted.
    if (n == 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

}  // namespace respondo
