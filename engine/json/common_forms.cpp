// Most data files are JSON already, often compact and sorted: their canonical form is mostly
// their own text. The converter therefore copies lazily: the output is the text written so far
// plus the source from `pending_` up to the cursor, and bytes are written only where the output
// differs from the source (white space and comments dropped, keys quoted, escapes and numbers
// rewritten, objects put in key order). A canonical document is checked and copied once.
#include "engine/json/common_forms.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/json/json5.hpp"
#include "engine/json/json5_forms.hpp"
#include "engine/json/json_out.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo::json::detail {

namespace {

inline unsigned char byte(char c) {
  return static_cast<unsigned char>(c);
}

// Bytes that end a plain run of string text: '"' (which must be escaped, or closes the string),
// the string's own quote, a backslash, control characters, and any non-ASCII byte (checked as
// UTF-8 where it stands).
template <char Quote>
constexpr auto kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t[static_cast<unsigned char>(Quote)] = true;
  return t;
}();

template <char Quote>
[[gnu::always_inline]] inline const char* string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i double_quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // a signed comparison: below 0x20, and from 0x80 up
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, double_quote), _mm_cmplt_epi8(v, space));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, backslash));
    if constexpr (Quote != '"') hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(Quote)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !kStringStops<Quote>[byte(*p)]) ++p;
  return p;
}

// The first byte at or after p that is not ASCII white space. Indented text has a run of it
// before every line.
inline const char* skip_ascii_space(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // ' ' and '\t' '\n' '\v' '\f' '\r' (0x09 to 0x0D)
    const __m128i control = _mm_sub_epi8(v, _mm_set1_epi8(0x09));
    const __m128i space =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                     _mm_cmpeq_epi8(_mm_min_epu8(control, _mm_set1_epi8(0x04)), control));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(space)) ^ 0xFFFFu;
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && kSpaceClass[byte(*p)] == 1) ++p;
  return p;
}

// The end of the string text at p that needs no change: at the closing quote, a backslash, or a
// byte the fast path does not take (a control character, '"' in a single-quoted string, a byte
// that is not UTF-8).
template <char Quote>
[[gnu::always_inline]] inline const char* plain_text(const char* p, const char* end) {
  for (;;) {
    p = string_stop<Quote>(p, end);
    if (p == end || byte(*p) < 0x80) return p;
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return p;
    p += n;
  }
}

inline int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

class Converter {
 public:
  explicit Converter(std::string_view text)
      : begin_(text.data()), end_(text.data() + text.size()), pending_(begin_) {
    frames_.resize(32);
    members_.resize(64);
  }

  // false: not done, for any reason
  bool run();

  // Whether the output is the source text itself.
  bool unchanged() const { return !started_; }
  std::string take() && { return std::move(out_).take(); }

 private:
  struct Frame {
    std::size_t member_base;  // this object's first entry in members_
    bool object;
    bool sorted;  // keys so far strictly ascending
  };

  // The output offset of the source position p (at or after pending_).
  std::size_t at(const char* p) const {
    return out_.size() + static_cast<std::size_t>(p - pending_);
  }
  void start() {
    out_.reserve(static_cast<std::size_t>(end_ - begin_) + 64);
    started_ = true;
  }
  // Writes the source up to p.
  void flush(const char* p) {
    if (!started_) start();
    out_.append(pending_, p);
    pending_ = p;
  }
  // The source [from, to) is left out of the output.
  void drop(const char* from, const char* to) {
    flush(from);
    pending_ = to;
  }
  // The source [from, to) becomes `text` in the output.
  void replace(const char* from, const char* to, std::string_view text) {
    flush(from);
    out_.append(text);
    pending_ = to;
  }

  void push_frame(bool object) {
    if (depth_ == frames_.size()) frames_.resize(2 * depth_);
    frames_[depth_++] = {member_count_, object, true};
    if (object) last_key_ = {};
  }
  [[gnu::always_inline]] void push_member(std::string_view key, std::size_t begin) {
    if (member_count_ == members_.size()) [[unlikely]]
      grow_members();
    members_[member_count_++] = {key, begin, 0};
  }
  [[gnu::noinline]] void grow_members() { members_.resize(2 * member_count_); }
  [[gnu::always_inline]] void add_member(std::string_view name, std::size_t begin) {
    if (last_key_.data() != nullptr && !key_less(last_key_, name))
      frames_[depth_ - 1].sorted = false;
    push_member(name, begin);
    last_key_ = name;
  }

  [[gnu::always_inline]] bool space(const char*& p) {
    if (p == end_ || kSpaceClass[byte(*p)] == 0) return true;
    const char* from = p;
    if (!skip_space(p)) return false;
    drop(from, p);
    return true;
  }
  bool skip_space(const char*& p) const;
  // The common key: double-quoted ASCII text without escapes, ':' right after it; any other
  // goes to key().
  [[gnu::always_inline]] bool member_key(const char*& p) {
    if (p == end_ || *p != '"') return key(p);
    const char* close = string_stop<'"'>(p + 1, end_);
    if (end_ - close < 2 || *close != '"' || close[1] != ':') return key(p);
    add_member(std::string_view(p + 1, static_cast<std::size_t>(close - p - 1)), at(p));
    p = close + 2;
    return true;
  }
  bool key(const char*& p);
  bool scalar(const char*& p);
  template <char Quote>
  bool string(const char*& p);
  bool escape(const char*& q);
  bool number(const char*& p);
  bool literal(const char*& p, std::string_view word) const;
  void drop_trailing_comma(const char* comma);
  void close_object(const char* close);

  const char* const begin_;
  const char* const end_;
  const char* pending_;
  bool started_ = false;
  JsonOut out_;
  // Both are used as stacks up to depth_ and member_count_; resizing them is rare.
  std::vector<Frame> frames_;
  std::vector<Member> members_;  // of all open objects, innermost last
  std::size_t depth_ = 0;
  std::size_t member_count_ = 0;
  std::string_view last_key_;  // the innermost object's latest key; none before its first
  std::vector<char> scratch_;
};

bool Converter::run() {
  const char* p = begin_;
  // The innermost container's closing bracket, 0 at the top: kept in a register rather than
  // loaded from its frame after every value.
  char close = 0;
  for (;;) {
    // a value; compact text has no white space before it, so that check comes second
    if (p == end_) return false;
    if (*p == '{' || *p == '[') {
      if (depth_ == kMaxJson5Depth) return false;
      const bool object = *p++ == '{';
      if (!space(p)) return false;
      if (p < end_ && *p == (object ? '}' : ']')) {
        ++p;
      } else {
        push_frame(object);
        close = object ? '}' : ']';
        if (object && !member_key(p)) return false;
        continue;
      }
    } else if (*p == '"') {
      // most strings need no change: one scan
      const char* end = string_stop<'"'>(p + 1, end_);
      if (end < end_ && *end == '"') {
        p = end + 1;
      } else if (!string<'"'>(p)) {
        return false;
      }
    } else if (kSpaceClass[byte(*p)] != 0) {
      if (!space(p)) return false;
      continue;
    } else if (!scalar(p)) {
      return false;
    }

    // after a value: close finished containers, or start the next member
    for (;;) {
      if (close == 0) {
        if (!space(p) || p != end_) return false;
        if (started_) flush(p);
        return true;
      }
      if (p == end_) return false;
      if (*p == ',') {
        const char* comma = p++;
        if (p < end_ && *p != close && kSpaceClass[byte(*p)] == 0) {
          if (close == '}' && !member_key(p)) return false;
          break;
        }
        if (!space(p)) return false;
        if (p >= end_ || *p != close) {
          if (close == '}' && !member_key(p)) return false;
          break;
        }
        drop_trailing_comma(comma);
      } else if (*p != close) {
        if (kSpaceClass[byte(*p)] == 0 || !space(p)) return false;
        continue;
      }
      if (close == '}') close_object(p);
      ++p;
      --depth_;
      close = depth_ == 0 ? 0 : frames_[depth_ - 1].object ? '}' : ']';
      // back in an object: its last key is the one whose value just ended
      if (close == '}') last_key_ = members_[member_count_ - 1].key;
    }
  }
}

// ASCII white space and comments, with p at the first of them; false at anything else the full
// reader takes as white space, and at an unterminated comment.
bool Converter::skip_space(const char*& p) const {
  for (;;) {
    p = skip_ascii_space(p, end_);
    if (p == end_ || *p != '/') return p == end_ || kSpaceClass[byte(*p)] == 0;
    if (end_ - p < 2) return false;
    if (p[1] == '/') {
      p += 2;
      while (p < end_ && *p != '\n' && *p != '\r') {
        if (byte(*p) < 0x80) {
          ++p;
          continue;
        }
        if (is_unicode_line_break(p, end_)) return false;
        const std::size_t n = utf8_sequence_length(p, end_);
        if (n == 0) return false;
        p += n;
      }
    } else if (p[1] == '*') {
      const std::string_view rest(p + 2, static_cast<std::size_t>(end_ - p - 2));
      const std::size_t close = rest.find("*/");
      if (close == std::string_view::npos || !is_valid_utf8(rest.substr(0, close))) return false;
      p += 2 + close + 2;
    } else {
      return false;
    }
  }
}

// A key and its ':', with p at the key. Keys are plain text (escaped keys are the full reader's),
// so the key itself is the source text.
bool Converter::key(const char*& p) {
  if (p == end_) return false;
  const std::size_t begin = at(p);
  std::string_view name;
  const char c = *p;
  if (c == '"' || c == '\'') {
    const char* close = c == '"' ? plain_text<'"'>(p + 1, end_) : plain_text<'\''>(p + 1, end_);
    if (close == end_ || *close != c) return false;
    name = std::string_view(p + 1, static_cast<std::size_t>(close - p - 1));
    if (c == '\'') {
      replace(p, p + 1, "\"");
      replace(close, close + 1, "\"");
    }
    p = close + 1;
  } else {
    const char* start = p;
    if (kAsciiIdentifier[byte(*p)] != 1) return false;
    while (p < end_ && kAsciiIdentifier[byte(*p)]) ++p;
    // escapes and non-ASCII characters in names are the full reader's
    if (p < end_ && (*p == '\\' || byte(*p) >= 0x80)) return false;
    name = std::string_view(start, static_cast<std::size_t>(p - start));
    flush(start);
    out_.quoted(start, name.size());
    pending_ = p;
  }
  if (p == end_) return false;
  if (*p != ':' && (!space(p) || p == end_ || *p != ':')) return false;
  ++p;
  add_member(name, begin);
  return true;
}

bool Converter::scalar(const char*& p) {
  switch (*p) {
    case '"':
      return string<'"'>(p);
    case '\'':
      return string<'\''>(p);
    case 't':
      return literal(p, "true");
    case 'f':
      return literal(p, "false");
    case 'n':
      return literal(p, "null");
    default:
      return (is_digit(*p) || *p == '-') && number(p);
  }
}

bool Converter::literal(const char*& p, std::string_view word) const {
  const auto left = static_cast<std::size_t>(end_ - p);
  if (left < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
  if (left > word.size() && kAsciiIdentifier[byte(p[word.size()])]) return false;
  p += word.size();
  return true;
}

template <char Quote>
bool Converter::string(const char*& p) {
  if constexpr (Quote != '"') replace(p, p + 1, "\"");  // before escapes move pending_ on
  const char* q = p + 1;
  for (;;) {
    q = plain_text<Quote>(q, end_);
    if (q == end_) return false;
    if (*q == Quote) break;
    if (*q != '\\' || !escape(q)) return false;
  }
  if constexpr (Quote != '"') replace(q, q + 1, "\"");
  p = q + 1;
  return true;
}

// The JSON escapes, at the backslash q. The writer's own forms stay as written; the others are
// rewritten as the writer writes their character. JSON5's further escapes are the full reader's.
bool Converter::escape(const char*& q) {
  if (end_ - q < 2) return false;
  switch (q[1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      q += 2;
      return true;
    case '/':
      replace(q, q + 2, "/");
      q += 2;
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  if (end_ - q < 6) return false;
  int cp = hex4(q + 2);
  const char* after = q + 6;
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - after < 6 || after[0] != '\\' || after[1] != 'u') return false;
    const int low = hex4(after + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    after += 6;
  }
  if (cp < 0x20 || cp == '"' || cp == '\\') {
    JsonOut e(8);
    e.escaped_char(static_cast<char>(cp));
    const std::string_view written(e.data(), e.size());
    if (written != std::string_view(q, static_cast<std::size_t>(after - q))) {
      replace(q, after, written);
    }
  } else {
    struct Bytes {
      char b[16];  // four used; the rest keeps the writer's wide copies in bounds
      std::size_t n = 0;
      void character(char c) { b[n++] = c; }
      void bytes(const char* p, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) b[n++] = p[i];
      }
    } bytes;
    append_utf8(bytes, static_cast<std::uint32_t>(cp));
    replace(q, after, std::string_view(bytes.b, bytes.n));
  }
  q = after;
  return true;
}

// A decimal literal, as the full reader takes it for the shapes it keeps as they are.
bool Converter::number(const char*& p) {
  const char* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* digits = p;
  while (p < end_ && is_digit(*p)) ++p;
  const auto int_digits = static_cast<std::size_t>(p - digits);
  if (int_digits == 0 || (int_digits > 1 && *digits == '0')) return false;
  std::size_t frac_digits = 0;
  const bool fraction = p < end_ && *p == '.';
  if (fraction) {
    const char* frac = ++p;
    while (p < end_ && is_digit(*p)) ++p;
    frac_digits = static_cast<std::size_t>(p - frac);
    if (frac_digits == 0) return false;
  }
  const bool exponent = p < end_ && (*p == 'e' || *p == 'E');
  if (exponent) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    const char* exp = p;
    while (p < end_ && is_digit(*p)) ++p;
    if (p == exp) return false;
  }
  if (p < end_ && (kAsciiIdentifier[byte(*p)] || *p == '.')) return false;
  if (!fraction && !exponent) {
    // integers are written as they stand; "-0" and those beyond 64 bits are the full reader's
    if (int_digits < 19) return !negative || int_digits > 1 || *digits != '0';
    if (int_digits > 19) return false;
    if (!negative) return true;
    std::uint64_t v = 0;
    for (const char* d = digits; d < p; ++d) v = v * 10 + static_cast<unsigned>(*d - '0');
    return v <= std::uint64_t{1} << 63;
  }
  double d = 0;
  if (!exponent) {
    if (const std::size_t kept = decimal_as_written(digits, int_digits, frac_digits, d)) {
      const char* written_end = digits + kept;  // the trailing zeros of the fraction go
      if (written_end != p) drop(written_end, p);
      return true;
    }
  }
  const auto r = std::from_chars(digits, p, d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != p) return false;
  char printed[64];  // d is finite: as the writer prints it
  const std::string_view text(
      printed, static_cast<std::size_t>(write_double(printed, negative ? -d : d) - printed));
  // a document written by a JSON writer has its numbers in this form already
  if (text != std::string_view(start, static_cast<std::size_t>(p - start))) replace(start, p, text);
  return true;
}

void Converter::drop_trailing_comma(const char* comma) {
  if (comma < pending_) {
    out_.truncate(out_.size() - 1);  // written with the white space after it, and last
  } else {
    drop(comma, comma + 1);
  }
}

// At the object's '}': members that did not come in key order are put in order.
void Converter::close_object(const char* close) {
  const Frame& f = frames_[depth_ - 1];
  if (!f.sorted) {
    flush(close);
    Member* const first = members_.data() + f.member_base;
    Member* const last = members_.data() + member_count_;
    // the output between two members is their ','
    for (Member* m = first; m + 1 < last; ++m) m->end = m[1].begin - 1;
    last[-1].end = out_.size();
    sort_members(out_, first->begin, first, last, scratch_);
  }
  member_count_ = f.member_base;
}

}  // namespace

CommonForms convert_common_forms(std::string_view text, std::string& out) {
  Converter converter(text);
  if (!converter.run()) return CommonForms::other;
  if (converter.unchanged()) return CommonForms::unchanged;
  out = std::move(converter).take();
  return CommonForms::written;
}

}  // namespace respondo::json::detail
