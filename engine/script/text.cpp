/*
 * Measures and walks UTF-8 text and writes characters, floats and quoted strings in the form
 * scripts use. Counting and offset lookup advance by the same rule, one byte for ASCII and
 * decode_utf8 for the rest, so an index below the count always lands on the start of a character.
 * The functions share no state; the appending ones add to the caller's string.
 */
#include "engine/script/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace respondo::script::detail {

// Surrogates, 0xD800 to 0xDFFF, are code points but not characters, so they are refused.
bool is_scalar(std::uint32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    char bytes[4];
    out.append(bytes, encode_utf8(c, bytes));
  }
}

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      decode_utf8(text, i);
    }
  }
  return count;
}

// An index beyond the last character gives the size of the text. In "héllo" index 2 gives offset
// 3, as é takes two bytes.
std::size_t char_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      decode_utf8(text, i);
    }
  }
  return i;
}

std::size_t find_invalid_utf8(std::string_view text) {
  const std::size_t valid = valid_utf8_prefix(text);
  return valid == text.size() ? std::string_view::npos : valid;
}

std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // "1e+300" reads better as "1e300", "1e-07" as "1e-7".
  const std::size_t e = text.find('e');
  if (e == std::string::npos) {
    // 3.0 comes out of to_chars as "3"; the suffix keeps it from reading as an integer.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + sign + exponent;
}

// Escapes only the quote in use, so `it's` stays as it is between double quotes.
void append_quoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters and UTF-8
    // sequences pass through whole.
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (ch == quote) {
          out += '\\';
          out += ch;
        } else if (b < 0x20 || b == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02X", b);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  out += quote;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace respondo::script::detail
