// The characters HTTP allows in header names and values (RFC 9110): one rule for the checks of
// configured headers and of the answers the transport sends. Inline: every answer's headers
// are checked character by character.
#pragma once

#include <array>
#include <string_view>

namespace respondo {

namespace detail {
inline constexpr std::array<bool, 256> token_chars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace detail

// tchar: what a header name (a token) is made of.
inline bool is_token_char(unsigned char c) {
  return detail::token_chars[c];
}
// A non-empty run of tchar.
inline bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
// Visible characters, space, tab and bytes of 0x80 and above (UTF-8) may stand in a field value.
inline bool is_field_value_char(unsigned char c) {
  return (c >= 0x20 && c != 0x7f) || c == '\t';
}

}  // namespace respondo
