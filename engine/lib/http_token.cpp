/*
 * Tests for HTTP tokens: ASCII letters, digits and fifteen punctuation marks.
 */
#include "engine/lib/http_token.hpp"

#include <algorithm>

namespace respondo {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // Emptiness is checked apart because all_of returns true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

}  // namespace respondo
