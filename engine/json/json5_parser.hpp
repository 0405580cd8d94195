// The JSON5 reader proper, a template over the sink that receives the values; only json5.cpp
// includes it. Containers are tracked on an explicit stack, so deep nesting costs heap, not call
// stack, and is capped at kMaxJson5Depth.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "engine/json/common_forms.hpp"
#include "engine/json/json5.hpp"
#include "engine/json/json5_forms.hpp"
#include "engine/json/json_out.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo::json::json5_reader {

using Json = nlohmann::json;
using namespace detail;  // NOLINT: the shared character classes and number forms

// Bytes that end the plain run of a string: its quote, a backslash, and the line breaks that
// may not appear unescaped.
constexpr std::array<bool, 256> string_stops(char quote) {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(quote)] = true;
  t['\\'] = true;
  t['\n'] = true;
  t['\r'] = true;
  return t;
}
constexpr auto kDoubleQuoteStops = string_stops('"');
constexpr auto kSingleQuoteStops = string_stops('\'');

// For text that is written as JSON at once, also the bytes JSON must escape.
constexpr std::array<bool, 256> escaping_stops(char quote) {
  std::array<bool, 256> t = string_stops(quote);
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  return t;
}
constexpr auto kDoubleQuoteEscapingStops = escaping_stops('"');
constexpr auto kSingleQuoteEscapingStops = escaping_stops('\'');

// The high bit of each zero byte of w. A byte above a zero byte may be marked too (the borrow
// runs upwards), so the answer is exact as a yes/no and for the lowest marked byte.
inline std::uint64_t zero_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  return (w - ones) & ~w & (ones << 7);
}

// The first byte at or after p that escaping_stops(Quote) holds, or end. Plain text comes in runs:
// eight bytes are checked at once.
template <char Quote>
const char* skip_plain(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // bytes below 0x20, the quote, '"' and '\\'
    std::uint64_t hits = (w - ones * 0x20) & ~w & (ones << 7);
    hits |= zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\'));
    if constexpr (Quote != '"') hits |= zero_bytes(w ^ (ones * static_cast<unsigned char>(Quote)));
    if (hits) {
      if constexpr (std::endian::native == std::endian::little)
        return p + (std::countr_zero(hits) >> 3);
      break;
    }
    p += 8;
  }
  const auto& stops = Quote == '"' ? kDoubleQuoteEscapingStops : kSingleQuoteEscapingStops;
  while (p < end && !stops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline const char* skip_plain(char quote, const char* p, const char* end) {
  return quote == '"' ? skip_plain<'"'>(p, end) : skip_plain<'\''>(p, end);
}

// Where the text of a string goes: as is into a value, or JSON-escaped into canonical output.
struct RawText {
  static constexpr bool escaping = false;
  std::string& s;
  void plain(const char* begin, const char* end) { s.append(begin, end); }
  void character(char c) { s += c; }
  void bytes(const char* p, std::size_t n) { s.append(p, n); }
};

struct EscapedText {
  static constexpr bool escaping = true;
  detail::JsonOut& out;
  void plain(const char* begin, const char* end) { out.append(begin, end); }  // nothing to escape
  void character(char c) { out.escaped_char(c); }
  void bytes(const char* p, std::size_t n) { out.append(p, n); }  // multi-byte: never escaped
};

// The reader proper; the sink receives the values in document order. Sinks provide:
//   begin_container(object), end_container(object), element() (before each array element),
//   key(key, plain) (the unescaped key; plain: it points into the source text and needs no
//   escaping, otherwise it is valid only during the call), string_begin() -> RawText or
//   EscapedText (receives the string's text) then string_end(), plain_string(text) (a string
//   with nothing to unescape or escape), boolean(b), null(), unsigned_number(u),
//   signed_number(i), double_number(d), number(written, value) (an integer or double whose
//   canonical form is `written`).
template <class Sink>
class Parser {
 public:
  Parser(std::string_view text, Sink& sink)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

  // false: failure() tells why and where
  bool run();
  Error failure() const;

 private:
  bool fail(const char* at, std::string what) {
    error_at_ = at;
    error_ = std::move(what);
    return false;
  }
  bool fail_unexpected(const char* at, const char* expected = nullptr);
  std::string describe_char(const char* at) const;

  // Most calls find no space at all: that check is inline, the rest out of line.
  bool skip_space() {
    return p_ == end_ || kSpaceClass[static_cast<unsigned char>(*p_)] == 0 || skip_space_slow();
  }
  bool skip_space_slow();
  bool open_member(bool object);
  bool parse_scalar();
  template <class Out>
  bool parse_string(Out& out);
  template <class Out>
  bool parse_escape(Out& out);
  bool parse_identifier(std::string_view& key, bool& plain);
  bool parse_number();
  bool parse_named_number(const char* start, bool negative);
  bool parse_hex(const char* start, bool negative);
  bool parse_hex4(std::uint32_t& cp);
  void integer(std::uint64_t magnitude, bool negative);

  const char* begin_;
  const char* p_;
  const char* end_;
  Sink& sink_;
  std::string key_;
  std::string error_;
  const char* error_at_ = nullptr;
};

template <class Sink>
std::string Parser<Sink>::describe_char(const char* at) const {
  if (at >= end_) return "end of input";
  const unsigned char c = static_cast<unsigned char>(*at);
  if (c >= 0x21 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  const std::size_t n = utf8_sequence_length(at, end_);
  const std::uint32_t cp = n ? decode_utf8(at, n) : c;
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return std::string("character ") + buf;
}

template <class Sink>
bool Parser<Sink>::fail_unexpected(const char* at, const char* expected) {
  std::string what = at >= end_ ? "unexpected end of input" : "unexpected " + describe_char(at);
  if (expected) {
    what += ", expected ";
    what += expected;
  }
  return fail(at, std::move(what));
}

template <class Sink>
Error Parser<Sink>::failure() const {
  // Positions are counted only now, so the fast path never tracks lines.
  std::size_t line = 1;
  std::size_t column = 1;
  const char* q = begin_;
  while (q < error_at_) {
    const char c = *q;
    if (c == '\n') {
      ++line, column = 1, ++q;
    } else if (c == '\r') {
      ++line, column = 1, ++q;
      if (q < error_at_ && *q == '\n') ++q;
    } else if (is_unicode_line_break(q, end_)) {
      ++line, column = 1, q += 3;
    } else {
      const std::size_t n = utf8_sequence_length(q, end_);
      q += n ? n : 1;
      ++column;
    }
  }
  return make_error("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                    error_);
}

template <class Sink>
bool Parser<Sink>::skip_space_slow() {
  for (;;) {
    // A local cursor: stores through char pointers could alias a member, forcing reloads.
    const char* p = p_;
    const char* end = end_;
    for (;;) {
      // Indentation comes in long runs of spaces: eight at a time.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t diff = word ^ 0x2020202020202020ULL;
        if (diff) {
          // the first byte that is not a space
          p += (std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                           : std::countl_zero(diff)) >>
               3;
          break;
        }
        p += 8;
      }
      if (p < end && kSpaceClass[static_cast<unsigned char>(*p)] == 1) {
        ++p;
        continue;
      }
      break;
    }
    p_ = p;
    if (p_ == end_) return true;
    switch (kSpaceClass[static_cast<unsigned char>(*p_)]) {
      case 2:
        if (end_ - p_ >= 2 && p_[1] == '/') {
          p_ += 2;
          while (p_ < end_ && *p_ != '\n' && *p_ != '\r' && !is_unicode_line_break(p_, end_)) ++p_;
          continue;
        }
        if (end_ - p_ >= 2 && p_[1] == '*') {
          const std::string_view rest(p_ + 2, static_cast<std::size_t>(end_ - p_ - 2));
          const std::size_t close = rest.find("*/");
          if (close == std::string_view::npos) return fail(p_, "unterminated comment");
          p_ += 2 + close + 2;
          continue;
        }
        return true;
      case 3:
        if (const std::size_t n = unicode_space_length(p_)) {
          p_ += n;
          continue;
        }
        return true;
      default:
        return true;
    }
  }
}

template <class Sink>
bool Parser<Sink>::parse_hex4(std::uint32_t& cp) {
  if (end_ - p_ < 4) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p_[i]);
    if (h < 0) return false;
    cp = cp << 4 | static_cast<std::uint32_t>(h);
  }
  p_ += 4;
  return true;
}

// At the character after a backslash.
template <class Sink>
template <class Out>
bool Parser<Sink>::parse_escape(Out& out) {
  const char* at = p_ - 1;
  if (p_ == end_) return fail(p_, "unterminated string");
  const char c = *p_++;
  switch (c) {
    case 'b':
      out.character('\b');
      return true;
    case 'f':
      out.character('\f');
      return true;
    case 'n':
      out.character('\n');
      return true;
    case 'r':
      out.character('\r');
      return true;
    case 't':
      out.character('\t');
      return true;
    case 'v':
      out.character('\v');
      return true;
    case '0':
      if (p_ < end_ && is_digit(*p_))
        return fail(at, "invalid escape sequence: \\0 before a digit");
      out.character('\0');
      return true;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return fail(at, std::string("invalid escape sequence: \\") + c);
    case 'x': {
      const int h = end_ - p_ >= 2 ? hex_value(p_[0]) : -1;
      const int l = h >= 0 ? hex_value(p_[1]) : -1;
      if (l < 0) return fail(at, "invalid escape sequence: \\x needs two hex digits");
      p_ += 2;
      append_utf8(out, static_cast<std::uint32_t>(h << 4 | l));
      return true;
    }
    case 'u': {
      std::uint32_t cp;
      if (!parse_hex4(cp)) return fail(at, "invalid escape sequence: \\u needs four hex digits");
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "lone low surrogate in \\u escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
          return fail(at, "high surrogate in \\u escape without a low surrogate after it");
        }
        p_ += 2;
        if (!parse_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
          return fail(at, "high surrogate in \\u escape without a low surrogate after it");
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      return true;
    }
    case '\n':
      return true;  // line continuation
    case '\r':
      if (p_ < end_ && *p_ == '\n') ++p_;
      return true;
    default:
      if (static_cast<unsigned char>(c) >= 0x80) {
        --p_;
        if (is_unicode_line_break(p_, end_)) {
          p_ += 3;
          return true;
        }
        // any other character escapes to itself
        const std::size_t n = utf8_sequence_length(p_, end_);
        out.bytes(p_, n);
        p_ += n;
        return true;
      }
      out.character(c);  // \" \' \\ \/ and every other character stand for themselves
      return true;
  }
}

// At the opening quote.
template <class Sink>
template <class Out>
bool Parser<Sink>::parse_string(Out& out) {
  const char* start = p_;
  const char quote = *p_++;
  const auto& stops = Out::escaping
                          ? (quote == '"' ? kDoubleQuoteEscapingStops : kSingleQuoteEscapingStops)
                          : (quote == '"' ? kDoubleQuoteStops : kSingleQuoteStops);
  const char* run = p_;
  for (;;) {
    const char* p = skip_plain(quote, p_, end_);
    // The value reader keeps more bytes as they are than the escaping set stops at.
    while (p < end_ && !stops[static_cast<unsigned char>(*p)]) ++p;
    p_ = p;
    if (p_ == end_) return fail(start, "unterminated string");
    const char c = *p_;
    out.plain(run, p_);
    if (c == quote) {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!parse_escape(out)) return false;
    } else if (c == '\n' || c == '\r') {
      return fail(p_, "line break in string (escape it or use \\n)");
    } else {
      out.character(c);  // a byte the output escapes
      ++p_;
    }
    run = p_;
  }
}

// An unquoted key: an identifier of ASCII letters, digits, '$' and '_' (not starting with a
// digit), \u escapes of such characters, and non-ASCII characters other than white space.
// Non-ASCII characters are accepted without checking their Unicode category. Without escapes the
// key is the source text itself (plain); with them it is decoded into key_.
template <class Sink>
bool Parser<Sink>::parse_identifier(std::string_view& key, bool& plain) {
  const char* start = p_;
  const char* run = p_;
  bool first = true;
  plain = true;
  while (p_ < end_) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    const unsigned char cls = kAsciiIdentifier[c];
    if (cls == 1 || (cls == 2 && !first)) {
      ++p_;
    } else if (c == '\\') {
      if (plain) key_.clear();
      plain = false;
      key_.append(run, p_);
      const char* at = p_;
      std::uint32_t cp;
      if (end_ - p_ < 2 || p_[1] != 'u' || (p_ += 2, !parse_hex4(cp))) {
        return fail(at, "invalid escape sequence in property name");
      }
      const bool ok = cp < 0x80
                          ? (kAsciiIdentifier[cp] == 1 || (kAsciiIdentifier[cp] == 2 && !first))
                          : !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xA0 && cp != 0x1680 &&
                                !(cp >= 0x2000 && cp <= 0x200A) && cp != 0x2028 && cp != 0x2029 &&
                                cp != 0x202F && cp != 0x205F && cp != 0x3000 && cp != 0xFEFF;
      if (!ok) return fail(at, "escaped character not allowed in property name");
      RawText raw{key_};
      append_utf8(raw, cp);
      run = p_;
    } else if (c >= 0x80 && !unicode_space_length(p_)) {
      p_ += utf8_sequence_length(p_, end_);
    } else {
      break;
    }
    first = false;
  }
  if (p_ == start) return fail_unexpected(p_, "a property name");
  if (plain) {
    key = std::string_view(start, static_cast<std::size_t>(p_ - start));
  } else {
    key_.append(run, p_);
    key = key_;
  }
  return true;
}

template <class Sink>
void Parser<Sink>::integer(std::uint64_t magnitude, bool negative) {
  if (!negative) {
    sink_.unsigned_number(magnitude);
  } else if (magnitude <= std::uint64_t{1} << 63) {
    sink_.signed_number(magnitude == 0 ? std::int64_t{0}
                                       : -static_cast<std::int64_t>(magnitude - 1) - 1);
  } else {
    sink_.double_number(-static_cast<double>(magnitude));
  }
}

template <class Sink>
bool Parser<Sink>::parse_hex(const char* start, bool negative) {
  p_ += 2;  // 0x
  const char* digits = p_;
  while (p_ < end_ && hex_value(*p_) >= 0) ++p_;
  if (p_ == digits) return fail(start, "invalid number: no digits after 0x");
  if (p_ < end_ && kAsciiIdentifier[static_cast<unsigned char>(*p_)]) {
    return fail(start, "invalid number");
  }
  const char* significant = digits;
  while (significant + 1 < p_ && *significant == '0') ++significant;
  if (p_ - significant <= 16) {
    std::uint64_t v = 0;
    for (const char* q = significant; q < p_; ++q)
      v = v << 4 | static_cast<unsigned>(hex_value(*q));
    integer(v, negative);
    return true;
  }
  double d = 0;
  const auto r = std::from_chars(significant, p_, d, std::chars_format::hex);
  if (r.ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  sink_.double_number(negative ? -d : d);
  return true;
}

// A literal beyond the double range, too large or too small: the decimal exponent's sign says
// which. It is kept as infinity (JavaScript's reading) or zero rather than rejected.
inline double beyond_double_range(const char* digits, const char* end) {
  const char* e = std::find_if(digits, end, [](char ch) { return ch == 'e' || ch == 'E'; });
  const char* point = std::find(digits, e, '.');
  const char* first = digits;  // first significant digit
  while (first < e && (*first == '0' || *first == '.')) ++first;
  long exponent = first < point ? static_cast<long>(point - first)
                                : -static_cast<long>(std::count(point, first, '0'));
  if (e < end) {
    const char* s = e + 1;
    const bool neg = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    long x = 0;
    for (; s < end && x < 100000; ++s) x = x * 10 + (*s - '0');
    exponent += neg ? -x : x;
  }
  return exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// At "Infinity" or "NaN", after an optional sign.
template <class Sink>
bool Parser<Sink>::parse_named_number(const char* start, bool negative) {
  const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
  const std::string_view word = *p_ == 'I' ? "Infinity" : "NaN";
  if (rest.substr(0, word.size()) != word ||
      (rest.size() > word.size() &&
       kAsciiIdentifier[static_cast<unsigned char>(rest[word.size()])])) {
    return fail(start, "invalid number");
  }
  p_ += word.size();
  const double d = word[0] == 'I' ? std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
  sink_.double_number(negative ? -d : d);
  return true;
}

// At a sign, a digit or a '.'.
template <class Sink>
bool Parser<Sink>::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '+' || *p_ == '-') {
    negative = *p_ == '-';
    ++p_;
  }
  if (p_ < end_ && (*p_ == 'I' || *p_ == 'N')) return parse_named_number(start, negative);
  if (end_ - p_ >= 2 && p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'X')) {
    return parse_hex(start, negative);
  }
  const char* digits = p_;
  std::uint64_t v = 0;
  {
    const char* p = p_;
    while (p < end_ && is_digit(*p)) {
      v = v * 10 + static_cast<unsigned>(*p - '0');  // wraps past 19 digits; checked below
      ++p;
    }
    p_ = p;
  }
  const std::size_t int_digits = static_cast<std::size_t>(p_ - digits);
  if (int_digits > 1 && *digits == '0') return fail(start, "invalid number: leading zero");
  bool is_float = false;
  std::size_t frac_digits = 0;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    const char* frac = p_;
    const char* p = p_;
    while (p < end_ && is_digit(*p)) ++p;
    p_ = p;
    frac_digits = static_cast<std::size_t>(p_ - frac);
  }
  if (int_digits == 0 && frac_digits == 0) return fail(start, "invalid number");
  const bool has_exponent = p_ < end_ && (*p_ == 'e' || *p_ == 'E');
  if (has_exponent) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* exp = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == exp) return fail(start, "invalid number: no digits in the exponent");
  }
  if (p_ < end_ && (kAsciiIdentifier[static_cast<unsigned char>(*p_)] || *p_ == '.')) {
    return fail(start, "invalid number");
  }

  // The literal without a '+', as the writer would print it when that is provably the same.
  const std::string_view written(negative ? start : digits,
                                 static_cast<std::size_t>(p_ - (negative ? start : digits)));
  if (!is_float) {
    if (int_digits <= 19) {
      if (!negative) {
        sink_.number(written, v);
      } else if (v != 0 && v <= std::uint64_t{1} << 63) {
        sink_.number(written, -static_cast<std::int64_t>(v - 1) - 1);
      } else {
        integer(v, negative);  // "-0" is written "0"; beyond int64 a double
      }
      return true;
    }
    if (int_digits == 20) {
      // recompute with an overflow check
      std::uint64_t w = 0;
      bool fits = true;
      for (const char* q = digits; q < p_ && fits; ++q) {
        const auto d = static_cast<unsigned>(*q - '0');
        fits = w <= (std::numeric_limits<std::uint64_t>::max() - d) / 10;
        w = w * 10 + d;
      }
      if (fits && (!negative || w <= std::uint64_t{1} << 63)) {
        integer(w, negative);
        return true;
      }
    }
  }
  double d = 0;
  if (const std::size_t kept =
          has_exponent ? 0 : decimal_as_written(digits, int_digits, frac_digits, d)) {
    sink_.number(written.substr(0, static_cast<std::size_t>(digits - written.data()) + kept),
                 negative ? -d : d);
    return true;
  }
  // Fractions, exponents and integers beyond 64 bits become doubles, correctly rounded.
  const auto r = std::from_chars(digits, p_, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) d = beyond_double_range(digits, p_);
  sink_.double_number(negative ? -d : d);
  return true;
}

template <class Sink>
bool Parser<Sink>::parse_scalar() {
  const char c = *p_;
  if (c == '"' || c == '\'') {
    // Most strings have nothing to unescape or escape: one scan, one copy.
    const char* close = skip_plain(c, p_ + 1, end_);
    if (close < end_ && *close == c) {
      sink_.plain_string(std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1)));
      p_ = close + 1;
      return true;
    }
    auto out = sink_.string_begin();
    if (!parse_string(out)) return false;
    sink_.string_end();
    return true;
  }
  if (is_digit(c) || c == '-' || c == '+' || c == '.') return parse_number();
  if (kAsciiIdentifier[static_cast<unsigned char>(c)] == 1) {
    const char* start = p_;
    while (p_ < end_ && kAsciiIdentifier[static_cast<unsigned char>(*p_)]) ++p_;
    const std::string_view word(start, static_cast<std::size_t>(p_ - start));
    if (word == "true") {
      sink_.boolean(true);
    } else if (word == "false") {
      sink_.boolean(false);
    } else if (word == "null") {
      sink_.null();
    } else if (word == "Infinity" || word == "NaN") {
      p_ = start;
      return parse_number();
    } else {
      const std::size_t shown = std::min<std::size_t>(word.size(), 32);
      return fail(start, "unexpected word '" + std::string(word.substr(0, shown)) +
                             (shown < word.size() ? "...'" : "'"));
    }
    return true;
  }
  return fail_unexpected(p_, "a value");
}

// Starts the next member of the innermost container; for an object, reads its key and ':'.
// A key is plain when it is the source text itself, with nothing to unescape or escape.
template <class Sink>
bool Parser<Sink>::open_member(bool object) {
  if (!object) {
    sink_.element();
    return true;
  }
  if (p_ == end_) return fail_unexpected(p_, "a property name");
  std::string_view key;
  bool plain;
  if (*p_ == '"' || *p_ == '\'') {
    const char quote = *p_;
    const char* p = skip_plain(quote, p_ + 1, end_);
    plain = p < end_ && *p == quote;
    if (plain) {
      key = std::string_view(p_ + 1, static_cast<std::size_t>(p - p_ - 1));
      p_ = p + 1;
    } else {
      key_.clear();
      RawText raw{key_};
      if (!parse_string(raw)) return false;
      key = key_;
    }
  } else if (!parse_identifier(key, plain)) {
    return false;
  }
  if (!skip_space()) return false;
  if (p_ == end_ || *p_ != ':') return fail_unexpected(p_, "':' after the property name");
  ++p_;
  sink_.key(key, plain);
  return true;
}

template <class Sink>
bool Parser<Sink>::run() {
  const std::size_t valid = valid_utf8_prefix(std::string_view(begin_, end_ - begin_));
  if (valid != static_cast<std::size_t>(end_ - begin_)) {
    return fail(begin_ + valid, "invalid UTF-8 byte");
  }
  std::vector<char> stack;  // per open container: is it an object
  for (;;) {
    if (!skip_space()) return false;
    if (p_ == end_) return fail_unexpected(p_);
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (stack.size() == kMaxJson5Depth) {
        return fail(p_, "nesting deeper than " + std::to_string(kMaxJson5Depth) + " levels");
      }
      const bool object = c == '{';
      sink_.begin_container(object);
      stack.push_back(object);
      ++p_;
      if (!skip_space()) return false;
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        stack.pop_back();
        sink_.end_container(object);
      } else {
        if (!open_member(object)) return false;
        continue;  // its value comes next
      }
    } else if (!parse_scalar()) {
      return false;
    }

    // A value is complete: close finished containers, or open the next member.
    for (;;) {
      if (!skip_space()) return false;
      if (stack.empty()) {
        if (p_ != end_) return fail(p_, "unexpected " + describe_char(p_) + " after the value");
        return true;
      }
      const bool object = stack.back();
      const char close = object ? '}' : ']';
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (!skip_space()) return false;
        if (p_ >= end_ || *p_ != close) {
          if (!open_member(object)) return false;
          break;
        }
        // a trailing comma: the close follows
      }
      if (p_ < end_ && *p_ == close) {
        ++p_;
        stack.pop_back();
        sink_.end_container(object);
        continue;
      }
      return fail_unexpected(p_, object ? "',' or '}'" : "',' or ']'");
    }
  }
}

}  // namespace respondo::json::json5_reader
