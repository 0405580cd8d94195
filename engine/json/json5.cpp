// One single-pass reader with two sinks: one builds the nlohmann value in place, the other
// writes the canonical text directly (the fast path for re-sending documents). In front of the
// latter, a tight loop converts documents made only of the common forms and hands anything else
// back to the reader. Containers are
// tracked on an explicit stack, so deep nesting costs heap, not call stack, and is capped at
// kMaxJson5Depth. The text is checked as UTF-8 up front, so the scanners can trust it.
#include "engine/json/json5.hpp"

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

#include "engine/json/json_out.hpp"
#include "engine/json/utf8.hpp"

namespace respondo::json {

namespace {

using Json = nlohmann::json;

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

// 1: ASCII white space, 2: may start a comment, 3: may start non-ASCII white space
constexpr auto kSpaceClass = [] {
  std::array<unsigned char, 256> t{};
  for (const char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[static_cast<unsigned char>(c)] = 1;
  t['/'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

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
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.bytes(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.bytes(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.bytes(b, 4);
  }
}

// The code point of the valid UTF-8 sequence at p.
std::uint32_t decode_utf8(const char* p, std::size_t n) {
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

// 10^0 to 10^18: exact as doubles (up to 10^22) and as 64-bit integers.
constexpr auto kPowersOf10 = [] {
  std::array<std::uint64_t, 19> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Whether the positive double v, rounded from x = digits / 10^scale (digits below 10^15), is
// farther than 0.48 of a spacing of doubles from either rounding boundary of v. The writer's
// shortest-digits search works on an interval that is a few 2^-64 narrower than v's rounding
// interval; x well inside the interval is inside the search's too.
inline bool clear_of_rounding_boundaries(std::uint64_t digits, std::size_t scale, double v) {
#if defined(__SIZEOF_INT128__)
  using U128 = unsigned __int128;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  constexpr std::uint64_t hidden = std::uint64_t{1} << 52;
  const std::uint64_t m = (bits & (hidden - 1)) | hidden;
  const int shift = 1075 - static_cast<int>(bits >> 52);  // v = m * 2^-shift
  if (shift < 0 || shift > 70 || digits >= (std::uint64_t{1} << 50)) return false;
  // x and v in units of 10^-scale * 2^-shift, where the spacing of doubles above v is 10^scale
  const U128 pow10 = kPowersOf10[scale];
  const U128 x = static_cast<U128>(digits) << shift;
  const U128 w = static_cast<U128>(m) * pow10;
  const bool below = x < w;
  const U128 distance = below ? w - x : x - w;
  // below a power of two the spacing, and so the distance to the boundary, halves
  const U128 limit = pow10 * (below && m == hidden ? 24 : 48);
  return distance * 100 < limit;
#else
  (void)digits, (void)scale, (void)v;
  return false;
#endif
}

// How much of the literal I.F (I and F digit runs, I without a redundant leading zero) the
// writer prints, or 0 when that is not provably a prefix of it; and its value. The writer prints
// the shortest digits that read back as the double, laid out as I.F from 10^-4 up to 10^15, whole
// numbers as I.0. A decimal of at most 15 significant digits is the only one that short in its
// double's rounding interval (such decimals lie farther apart than the interval is wide), so when
// it lies clear of the interval's ends it is what the shortest-digits search finds: the literal
// less the trailing zeros of F is printed.
std::size_t decimal_as_written(const char* digits, std::size_t int_digits, std::size_t frac_digits,
                               double& value) {
  if (int_digits == 0 || frac_digits == 0) return 0;
  const char* frac = digits + int_digits + 1;
  std::size_t frac_kept = frac_digits;
  while (frac_kept > 0 && frac[frac_kept - 1] == '0') --frac_kept;
  auto accumulate = [](std::uint64_t n, const char* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) n = n * 10 + static_cast<unsigned>(p[i] - '0');
    return n;
  };
  if (digits[0] == '0') {
    if (frac_kept == 0) {
      value = 0.0;
      return 3;  // "0.0"
    }
    std::size_t zeros = 0;
    while (frac[zeros] == '0') ++zeros;
    if (zeros > 3 || frac_kept - zeros > 15) return 0;
  } else {
    if (int_digits > 15) return 0;
    if (frac_kept == 0) {
      value = static_cast<double>(accumulate(0, digits, int_digits));  // below 10^15: exact
      return int_digits + 2;                                           // "I.0"
    }
    if (int_digits + frac_kept > 15) return 0;
  }
  const std::uint64_t n = accumulate(accumulate(0, digits, int_digits), frac, frac_kept);
  // Both operands are exact, so the quotient is the correctly rounded value.
  value = static_cast<double>(n) / static_cast<double>(kPowersOf10[frac_kept]);
  return clear_of_rounding_boundaries(n, frac_kept, value) ? int_digits + 1 + frac_kept : 0;
}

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

// At a sign, a digit or a '.'.
template <class Sink>
bool Parser<Sink>::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '+' || *p_ == '-') {
    negative = *p_ == '-';
    ++p_;
  }
  if (p_ < end_ && (*p_ == 'I' || *p_ == 'N')) {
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
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small; the decimal exponent's sign says which. A literal beyond the
    // double range is kept as infinity (JavaScript's reading) rather than rejected.
    const char* e = std::find_if(digits, p_, [](char ch) { return ch == 'e' || ch == 'E'; });
    const char* point = std::find(digits, e, '.');
    const char* first = digits;  // first significant digit
    while (first < e && (*first == '0' || *first == '.')) ++first;
    long exponent = first < point ? static_cast<long>(point - first)
                                  : -static_cast<long>(std::count(point, first, '0'));
    if (e < p_) {
      const char* s = e + 1;
      const bool neg = *s == '-';
      if (*s == '-' || *s == '+') ++s;
      long x = 0;
      for (; s < p_ && x < 100000; ++s) x = x * 10 + (*s - '0');
      exponent += neg ? -x : x;
    }
    d = exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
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

// Builds the nlohmann value in place: every value is written straight into its slot.
class ValueSink {
 public:
  Json root;

  void begin_container(bool object) {
    *slot_ = object ? Json::value_t::object : Json::value_t::array;
    open_.push_back(slot_);
  }
  void end_container(bool) { open_.pop_back(); }
  void element() { slot_ = &open_.back()->get_ref<Json::array_t&>().emplace_back(); }
  void key(std::string_view key, bool) {
    auto& object = open_.back()->get_ref<Json::object_t&>();
    // A repeated key keeps its node and gets the new value. Keys often arrive sorted, so the
    // end hint makes most insertions constant time.
    slot_ = &object.try_emplace(object.end(), std::string(key))->second;
  }
  RawText string_begin() {
    *slot_ = Json::value_t::string;
    return RawText{slot_->get_ref<Json::string_t&>()};
  }
  void string_end() {}
  void plain_string(std::string_view text) {
    *slot_ = Json::value_t::string;
    slot_->get_ref<Json::string_t&>().assign(text);
  }
  template <class Number>
  void number(std::string_view, Number value) {
    *slot_ = value;
  }
  void boolean(bool b) { *slot_ = b; }
  void null() { *slot_ = nullptr; }
  void unsigned_number(std::uint64_t u) { *slot_ = u; }
  void signed_number(std::int64_t i) { *slot_ = i; }
  void double_number(double d) { *slot_ = d; }

 private:
  Json* slot_ = &root;
  std::vector<Json*> open_;
};

// Writes the canonical form while reading. Members are written in document order; an object
// whose keys did not arrive strictly ascending is rearranged when it closes (its members are
// whole texts by then, nested objects already canonical), keeping the last of repeated keys.
// Sorted input, the common case, is never copied twice; unsorted nesting copies each level once.
class CanonicalSink {
 public:
  explicit CanonicalSink(std::size_t expected) : out_(expected) {}

  std::string take() && { return std::move(out_).take(); }

  void begin_container(bool object) {
    out_.put(object ? '{' : '[');
    frames_.push_back({out_.size(), members_.size(), decoded_count_, true, true});
  }
  void end_container(bool object) {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (object) {
      if (members_.size() > f.member_base) members_.back().end = out_.size();
      if (!f.sorted) rearrange(f);
      members_.resize(f.member_base);
      for (; decoded_count_ > f.decoded_base; --decoded_count_) decoded_keys_.pop_back();
    }
    out_.put(object ? '}' : ']');
  }
  void element() {
    Frame& f = frames_.back();
    if (!f.first) out_.put(',');
    f.first = false;
  }
  [[gnu::always_inline]] void key(std::string_view key, bool plain) {
    Frame& f = frames_.back();
    if (!plain) {
      key = decoded_keys_.emplace_back(key);
      ++decoded_count_;
    }
    if (!f.first) {
      members_.back().end = out_.size();
      out_.put(',');
      if (!key_less(members_.back().key, key)) f.sorted = false;
    }
    f.first = false;
    members_.push_back({key, out_.size(), 0});
    if (plain) {
      char* d = out_.claim(key.size() + 3);
      d[0] = '"';
      detail::JsonOut::copy(d + 1, key.data(), key.size());
      d[key.size() + 1] = '"';
      d[key.size() + 2] = ':';
      out_.commit(d + key.size() + 3);
    } else {
      out_.string(key);
      out_.put(':');
    }
  }
  EscapedText string_begin() {
    out_.put('"');
    return EscapedText{out_};
  }
  void string_end() { out_.put('"'); }
  void plain_string(std::string_view text) { out_.quoted(text.data(), text.size()); }
  template <class Number>
  void number(std::string_view written, Number) {
    out_.append(written);
  }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void null() { out_.append("null", 4); }
  void unsigned_number(std::uint64_t u) { out_.integer(u); }
  void signed_number(std::int64_t i) { out_.integer(i); }
  void double_number(double d) { out_.number(d); }

 private:
  struct Frame {
    std::size_t body;          // offset in out_ just after the opening bracket
    std::size_t member_base;   // this object's first entry in members_
    std::size_t decoded_base;  // and in decoded_keys_
    bool first;
    bool sorted;
  };
  struct Member {
    std::string_view key;  // unescaped: in the source text or in decoded_keys_
    std::size_t begin;     // the member's text "key":value in out_
    std::size_t end;
  };

  static bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // Byte order; keys are short, so an inline loop beats a call to memcmp.
  static bool key_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  // Puts the object's members in key order, keeping the last of repeated keys. Each member
  // moves once: all but the largest go through scratch_, the largest (often the one holding the
  // rest of the document) moves straight to its place.
  void rearrange(const Frame& f) {
    Member* const first = members_.data() + f.member_base;
    Member* const last = members_.data() + members_.size();
    const auto less = [](const Member& a, const Member& b) { return key_less(a.key, b.key); };
    if (last - first <= 16) {
      // Objects have few keys: a stable insertion sort, with no allocation.
      for (Member* i = first + 1; i < last; ++i) {
        const Member m = *i;
        Member* j = i;
        for (; j > first && less(m, j[-1]); --j) *j = j[-1];
        *j = m;
      }
    } else {
      std::stable_sort(first, last, less);
    }
    Member* kept_end = first;
    const Member* largest = first;
    std::size_t largest_size = 0;
    for (Member* i = first; i < last; ++i) {
      if (i + 1 < last && same_key(i->key, i[1].key)) continue;  // a later one wins
      if (i->end - i->begin > largest_size) {
        largest = kept_end;
        largest_size = i->end - i->begin;
      }
      *kept_end++ = *i;
    }
    const std::size_t moved = out_.size() - f.body - largest_size;
    if (scratch_.size() < moved) scratch_.resize(std::max(moved, 2 * scratch_.size()));
    char* const out = out_.data();
    char* to = scratch_.data();
    std::size_t largest_at = f.body;
    for (const Member* i = first; i < kept_end; ++i) {
      if (i < largest) largest_at += i->end - i->begin + 1;
      if (i == largest) continue;
      detail::JsonOut::copy(to, out + i->begin, i->end - i->begin);
      to += i->end - i->begin;
    }
    if (largest_at == largest->begin) {
      // in place already
    } else if (largest_size <= 32) {
      char held[32];  // overlapping ranges: read all before writing
      detail::JsonOut::copy(held, out + largest->begin, largest_size);
      detail::JsonOut::copy(out + largest_at, held, largest_size);
    } else {
      std::memmove(out + largest_at, out + largest->begin, largest_size);
    }
    std::size_t at = f.body;
    const char* from = scratch_.data();
    for (const Member* i = first; i < kept_end; ++i) {
      if (i != first) out[at++] = ',';
      const std::size_t size = i->end - i->begin;
      if (i != largest) {
        detail::JsonOut::copy(out + at, from, size);
        from += size;
      }
      at += size;
    }
    out_.truncate(at);
  }

  detail::JsonOut out_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;           // of all open objects, innermost last
  std::deque<std::string> decoded_keys_;  // their keys that are not plain (stable addresses)
  std::size_t decoded_count_ = 0;         // its size, without the deque's arithmetic
  std::vector<char> scratch_;             // members on their way to their place
};

// The forms most documents are made of, converted in one tight loop whose cursor lives in
// registers: ASCII white space and comments, double- or single-quoted strings and keys with
// nothing to unescape or escape, identifier keys, true/false/null, decimal numbers, trailing
// commas. At anything else (escapes, other words, hex, unusual white space, any error) it gives
// up, and the full reader starts over: it alone decides what the rest means and words the errors.
class CommonFormsConverter {
 public:
  CommonFormsConverter(std::string_view text, CanonicalSink& sink)
      : p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

  // false: not done; start over with the full reader
  bool run() {
    const char* p = p_;
    const char* const end = end_;
    std::vector<char> stack;  // per open container: is it an object
    stack.reserve(32);
    for (;;) {
      if (!skip_space(p, end) || p == end) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        if (stack.size() == kMaxJson5Depth) return false;
        const bool object = c == '{';
        sink_.begin_container(object);
        stack.push_back(object);
        ++p;
        if (!skip_space(p, end)) return false;
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          stack.pop_back();
          sink_.end_container(object);
        } else {
          if (!open_member(p, end, object)) return false;
          continue;  // its value comes next
        }
      } else if (!scalar(p, end)) {
        return false;
      }

      for (;;) {
        if (!skip_space(p, end)) return false;
        if (stack.empty()) return p == end;
        const bool object = stack.back();
        const char close = object ? '}' : ']';
        if (p < end && *p == ',') {
          ++p;
          if (!skip_space(p, end)) return false;
          if (p >= end || *p != close) {
            if (!open_member(p, end, object)) return false;
            break;
          }
        }
        if (p < end && *p == close) {
          ++p;
          stack.pop_back();
          sink_.end_container(object);
          continue;
        }
        return false;
      }
    }
  }

 private:
  // ASCII white space and comments; false at an unterminated comment or other white space.
  // Compact text has none: that check is inline.
  [[gnu::always_inline]] static bool skip_space(const char*& p, const char* end) {
    return p == end || kSpaceClass[static_cast<unsigned char>(*p)] == 0 || skip_space_slow(p, end);
  }
  static bool skip_space_slow(const char*& p, const char* end) {
    for (;;) {
      // indentation comes in runs of spaces
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word != 0x2020202020202020ULL) break;
        p += 8;
      }
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
      if (p == end || *p != '/')
        return p == end || kSpaceClass[static_cast<unsigned char>(*p)] == 0;
      if (end - p < 2) return false;
      if (p[1] == '/') {
        p += 2;
        while (p < end && *p != '\n' && *p != '\r') {
          if (static_cast<unsigned char>(*p) == 0xE2 && is_unicode_line_break(p, end)) return false;
          ++p;
        }
      } else if (p[1] == '*') {
        const std::string_view rest(p + 2, static_cast<std::size_t>(end - p - 2));
        const std::size_t close = rest.find("*/");
        if (close == std::string_view::npos) return false;
        p += 2 + close + 2;
      } else {
        return false;
      }
    }
  }

  static bool quoted(const char*& p, const char* end, std::string_view& text) {
    const char quote = *p;
    const char* close = skip_plain(quote, p + 1, end);
    if (close == end || *close != quote) return false;
    text = std::string_view(p + 1, static_cast<std::size_t>(close - p - 1));
    p = close + 1;
    return true;
  }

  [[gnu::always_inline]] bool open_member(const char*& p, const char* end, bool object) {
    if (!object) {
      sink_.element();
      return true;
    }
    if (p == end) return false;
    std::string_view key;
    if (*p == '"' || *p == '\'') {
      if (!quoted(p, end, key)) return false;
    } else {
      const char* start = p;
      if (kAsciiIdentifier[static_cast<unsigned char>(*p)] != 1) return false;
      while (p < end && kAsciiIdentifier[static_cast<unsigned char>(*p)]) ++p;
      // escapes and non-ASCII characters in names are the full reader's
      if (p < end && (*p == '\\' || static_cast<unsigned char>(*p) >= 0x80)) return false;
      key = std::string_view(start, static_cast<std::size_t>(p - start));
    }
    if (!skip_space(p, end) || p == end || *p != ':') return false;
    ++p;
    sink_.key(key, true);
    return true;
  }

  bool scalar(const char*& p, const char* end) {
    const char c = *p;
    if (c == '"' || c == '\'') {
      std::string_view text;
      if (!quoted(p, end, text)) return false;
      sink_.plain_string(text);
      return true;
    }
    if (is_digit(c) || c == '-') return number(p, end);
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    for (const std::string_view word : {"true", "false", "null"}) {
      if (rest.starts_with(word) &&
          (rest.size() == word.size() ||
           !kAsciiIdentifier[static_cast<unsigned char>(rest[word.size()])])) {
        p += word.size();
        if (word[0] == 'n') {
          sink_.null();
        } else {
          sink_.boolean(word[0] == 't');
        }
        return true;
      }
    }
    return false;
  }

  // What the full reader makes of a decimal literal, for the shapes it takes as they are.
  bool number(const char*& p, const char* end) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* digits = p;
    std::uint64_t v = 0;
    while (p < end && is_digit(*p)) v = v * 10 + static_cast<unsigned>(*p++ - '0');
    const std::size_t int_digits = static_cast<std::size_t>(p - digits);
    if (int_digits == 0 || (int_digits > 1 && *digits == '0')) return false;
    std::size_t frac_digits = 0;
    const bool fraction = p < end && *p == '.';
    if (fraction) {
      const char* frac = ++p;
      while (p < end && is_digit(*p)) ++p;
      frac_digits = static_cast<std::size_t>(p - frac);
      if (frac_digits == 0) return false;
    }
    const bool exponent = p < end && (*p == 'e' || *p == 'E');
    if (exponent) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      const char* exp = p;
      while (p < end && is_digit(*p)) ++p;
      if (p == exp) return false;
    }
    if (p < end && (kAsciiIdentifier[static_cast<unsigned char>(*p)] || *p == '.')) return false;
    const std::string_view written(start, static_cast<std::size_t>(p - start));
    if (!fraction && !exponent) {
      if (int_digits > 19) return false;
      if (!negative) {
        sink_.number(written, v);
      } else if (v != 0 && v <= std::uint64_t{1} << 63) {
        sink_.number(written, -static_cast<std::int64_t>(v - 1) - 1);
      } else {
        return false;
      }
      return true;
    }
    double d = 0;
    if (const std::size_t kept =
            exponent ? 0 : decimal_as_written(digits, int_digits, frac_digits, d)) {
      sink_.number(written.substr(0, (negative ? 1 : 0) + kept), negative ? -d : d);
      return true;
    }
    const auto r = std::from_chars(digits, p, d, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != p) return false;
    sink_.double_number(negative ? -d : d);
    return true;
  }

  const char* p_;
  const char* end_;
  CanonicalSink& sink_;
};

}  // namespace

Result<std::string> json5_to_canonical(std::string_view text) {
  try {
    if (is_valid_utf8(text)) {
      CanonicalSink sink(text.size() + 16);
      if (CommonFormsConverter(text, sink).run()) return std::move(sink).take();
    }
    CanonicalSink sink(text.size() + 16);
    Parser<CanonicalSink> parser(text, sink);
    if (!parser.run()) return parser.failure();
    return std::move(sink).take();
  } catch (const std::exception& e) {
    return make_error(std::string("cannot read JSON5: ") + e.what());
  }
}

Result<Value> parse_json5(std::string_view text) {
  try {
    ValueSink sink;
    Parser<ValueSink> parser(text, sink);
    if (!parser.run()) return parser.failure();
    return std::move(sink.root);
  } catch (const std::exception& e) {
    // only allocation failure can get here
    return make_error(std::string("cannot read JSON5: ") + e.what());
  }
}

}  // namespace respondo::json
