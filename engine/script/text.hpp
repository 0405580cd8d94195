// UTF-8 and number text helpers of the interpreter. Strings are counted and indexed in
// characters; malformed bytes (possible in text that came from outside) count as one character
// each and never lead outside the string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/lib/utf8.hpp"

namespace respondo::script::detail {

inline bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// respondo::decode_utf8(text, i) decodes the character at `i` and moves `i` past it; malformed
// input gives U+FFFD.
using respondo::decode_utf8;
void append_utf8(std::string& out, char32_t c);
std::string utf8(char32_t c);
bool is_scalar(std::uint32_t c);

std::size_t count_chars(std::string_view text);
// Byte offset of character `index` (the size of the text when `index` is the count).
std::size_t char_offset(std::string_view text, std::size_t index);
// The byte offset of the first malformed sequence, or npos.
std::size_t find_invalid_utf8(std::string_view text);

std::string format_float(double f);
void append_quoted(std::string& out, std::string_view text, char quote);
bool is_identifier(std::string_view text);

// `text` in back-ticks, as messages show names and types. (Built by appending: g++ 12 at -O3
// warns falsely about `"`" + std::string(...)`.)
inline std::string ticked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

}  // namespace respondo::script::detail
