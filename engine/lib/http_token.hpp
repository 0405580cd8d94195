// The characters HTTP allows in header names and values (RFC 9110): one rule for the checks of
// configured headers and of the answers the transport sends.
#pragma once

#include <string_view>

namespace respondo {

// tchar: what a header name (a token) is made of.
bool is_token_char(unsigned char c);
// A non-empty run of tchar.
bool is_token(std::string_view text);
// Visible characters, space, tab and bytes of 0x80 and above (UTF-8) may stand in a field value.
inline bool is_field_value_char(unsigned char c) {
  return (c >= 0x20 && c != 0x7f) || c == '\t';
}

}  // namespace respondo
