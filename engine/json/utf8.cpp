/*
 * Measures the leading part of a text that is well-formed UTF-8; a text is valid when that part is
 * all of it.
 */
#include "engine/json/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace respondo::json {

std::size_t valid_utf8_prefix(std::string_view text) {
  const char* begin = text.data();
  const char* p = begin;
  const char* end = begin + text.size();
  while (p < end) {
    // ASCII runs dominate: test eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    // The word loop may have consumed the last byte, and *p below must not read past the end.
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

}  // namespace respondo::json
