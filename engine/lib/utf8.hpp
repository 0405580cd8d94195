// UTF-8, strictly: no overlong forms, no surrogates, nothing above U+10FFFF. The one decoder
// of the tree; the JSON converter's checks run through it, so it stays inline and branch-lean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace respondo {

bool is_valid_utf8(std::string_view text);

// The length of the longest valid UTF-8 prefix: text.size() when all of it is valid, otherwise
// the offset of the first byte that does not start a valid sequence.
std::size_t valid_utf8_prefix(std::string_view text);

// The length (1 to 4) of the valid UTF-8 sequence that starts at p, or 0 when none does.
inline std::size_t utf8_sequence_length(const char* at, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  const auto left = static_cast<std::size_t>(end - at);
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or the lead of an overlong pair
  if (c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The code point of the valid n-byte sequence at p.
inline std::uint32_t decode_utf8(const char* p, std::size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  switch (n) {
    case 1:
      return u[0];
    case 2:
      return (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu);
    case 3:
      return (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
    default:
      return (u[0] & 0x07u) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
  }
}

// The character at text[i], moving i past it. A byte that starts no valid sequence (possible
// in text from outside) is one character, U+FFFD, so that a walk never leaves the text.
inline char32_t decode_utf8(std::string_view text, std::size_t& i) {
  const char* p = text.data() + i;
  if (static_cast<unsigned char>(*p) < 0x80) {
    ++i;
    return static_cast<unsigned char>(*p);
  }
  const std::size_t n = utf8_sequence_length(p, text.data() + text.size());
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return decode_utf8(p, n);
}

// Writes the 1 to 4 bytes of code point c (at most U+10FFFF) to out; returns how many.
inline std::size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace respondo
