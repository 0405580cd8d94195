// Character classes, number forms and member sorting shared by the JSON5 readers. Internal to
// engine/json.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/json/json_out.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo::json::detail {

// 1: ASCII white space, 2: may start a comment, 3: may start non-ASCII white space
constexpr auto kSpaceClass = [] {
  std::array<unsigned char, 256> t{};
  for (const char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[static_cast<unsigned char>(c)] = 1;
  t['/'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

constexpr auto kAsciiIdentifier = [] {
  // 1: may start an identifier, 2: may only continue one
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  t['$'] = 1;
  t['_'] = 1;
  return t;
}();

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the non-ASCII white space or line terminator at p (the text is valid UTF-8),
// or 0: U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF.
inline std::size_t unicode_space_length(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  switch (u[0]) {
    case 0xC2:
      return u[1] == 0xA0 ? 2 : 0;
    case 0xE1:
      return u[1] == 0x9A && u[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (u[1] == 0x80)
        return (u[2] <= 0x8A || u[2] == 0xA8 || u[2] == 0xA9 || u[2] == 0xAF) ? 3 : 0;
      return u[1] == 0x81 && u[2] == 0x9F ? 3 : 0;
    case 0xE3:
      return u[1] == 0x80 && u[2] == 0x80 ? 3 : 0;
    case 0xEF:
      return u[1] == 0xBB && u[2] == 0xBF ? 3 : 0;
    default:
      return 0;
  }
}

// U+2028 or U+2029 at p (3 bytes each).
inline bool is_unicode_line_break(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 &&
         static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9);
}

template <class Out>
void append_utf8(Out& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.character(static_cast<char>(cp));
  } else {
    char b[4];
    out.bytes(b, encode_utf8(cp, b));
  }
}

// How much of the literal I.F (I and F digit runs, I without a redundant leading zero) the
// writer prints, or 0 when that is not provably a prefix of it; and its value.
std::size_t decimal_as_written(const char* digits, std::size_t int_digits, std::size_t frac_digits,
                               double& value);

// Byte order of keys; keys are short, so an inline loop beats a call to memcmp.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// One member "key":value of an object in canonical output.
struct Member {
  std::string_view key;  // unescaped
  std::size_t begin;     // its text in the output
  std::size_t end;
};

// Puts the members [first, last) of the object whose text starts at `body` (just after its '{')
// and runs to the end of `out` in key order, keeping the last of repeated keys.
void sort_members(JsonOut& out, std::size_t body, Member* first, Member* last,
                  std::vector<char>& scratch);

}  // namespace respondo::json::detail
