// The byte buffer behind the JSON writers, with the canonical forms of strings and numbers.
// Internal to engine/json.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/lib/utf8.hpp"

namespace respondo::json::detail {

// The shortest text that reads back to v (v finite), laid out as nlohmann's writer lays it out
// but with the exponent as JavaScript writes it: 1e21, 1.5e-7, never 1e+21 or 1.5e-07.
// Needs 64 bytes at first; returns the end.
inline char* write_double(char* first, double v) {
  char* end = nlohmann::detail::to_chars(first, first + 64, v);
  char* e = std::find(first, end, 'e');
  if (e == end) return end;
  char* digits = e + 1;
  if (*digits == '-') ++digits;
  const char* from = digits;
  if (*from == '+') ++from;
  while (from + 1 < end && *from == '0') ++from;
  if (from == digits) return end;
  std::memmove(digits, from, static_cast<std::size_t>(end - from));
  return end - (from - digits);
}

// 0: copied as is, 1: escaped, 2: first byte of a multi-byte sequence (or not UTF-8).
inline constexpr auto kEscapeClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Appends go through an unchecked cursor after one capacity check: the writers append a few
// bytes at a time, and std::string's per-append bookkeeping showed up in profiles. The small
// appends are forced inline: left to itself the compiler turned each into a call.
class JsonOut {
 public:
  explicit JsonOut(std::size_t expected = 0) { buf_.resize(std::max<std::size_t>(expected, 64)); }

  std::size_t size() const { return size_; }
  const char* data() const { return buf_.data(); }
  char* data() { return buf_.data(); }
  void truncate(std::size_t size) { size_ = size; }

  [[gnu::always_inline]] void reserve(std::size_t more) {
    if (buf_.size() - size_ < more) [[unlikely]]
      grow(more);
  }
  // Room for `more` bytes at the returned cursor; commit() the cursor past what was written.
  [[gnu::always_inline]] char* claim(std::size_t more) {
    reserve(more);
    return buf_.data() + size_;
  }
  [[gnu::always_inline]] void commit(char* cursor) {
    size_ = static_cast<std::size_t>(cursor - buf_.data());
  }

  [[gnu::always_inline]] void put(char c) {
    reserve(1);
    buf_[size_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    reserve(n);
    copy(buf_.data() + size_, p, n);
    size_ += n;
  }
  [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* begin, const char* end) {
    append(begin, static_cast<std::size_t>(end - begin));
  }
  // text between two quotes
  [[gnu::always_inline]] void quoted(const char* p, std::size_t n) {
    char* d = claim(n + 2);
    *d = '"';
    copy(d + 1, p, n);
    d[n + 1] = '"';
    size_ += n + 2;
  }

  // Most copies are a few bytes: fixed-size (overlapping) copies instead of a memcpy call.
  [[gnu::always_inline]] static void copy(char* d, const char* p, std::size_t n) {
    if (n > 16 && n <= 32) {
      std::memcpy(d, p, 16);
      std::memcpy(d + n - 16, p + n - 16, 16);
    } else if (n >= 8 && n <= 16) {
      std::memcpy(d, p, 8);
      std::memcpy(d + n - 8, p + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(d, p, 4);
      std::memcpy(d + n - 4, p + n - 4, 4);
    } else if (n > 0 && n < 4) {
      d[0] = p[0];
      d[n / 2] = p[n / 2];
      d[n - 1] = p[n - 1];
    } else if (n > 32) {
      std::memcpy(d, p, n);
    }
  }

  std::string take() && {
    buf_.resize(size_);
    return std::move(buf_);
  }

  // One character of string content, escaped when JSON needs it.
  void escaped_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (kEscapeClass[u] != 1) return put(c);
    switch (u) {
      case '"':
        return append("\\\"", 2);
      case '\\':
        return append("\\\\", 2);
      case '\b':
        return append("\\b", 2);
      case '\f':
        return append("\\f", 2);
      case '\n':
        return append("\\n", 2);
      case '\r':
        return append("\\r", 2);
      case '\t':
        return append("\\t", 2);
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char e[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
        return append(e, 6);
      }
    }
  }

  // A string literal: quoted, escaped as nlohmann's dump() escapes (non-ASCII kept as is).
  void string(std::string_view text) {
    const std::size_t mark = size_;
    reserve(text.size() + 2);
    buf_[size_++] = '"';
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    while (p < end) {
      const unsigned char cls = kEscapeClass[static_cast<unsigned char>(*p)];
      if (cls == 0) {
        ++p;
      } else if (cls == 2) {
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) {
          // Not UTF-8: nlohmann's replacement rules decide the exact output.
          size_ = mark;
          append(nlohmann::json(std::string(text))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          return;
        }
        p += n;
      } else {
        append(run, p);
        escaped_char(*p);
        run = ++p;
      }
    }
    append(run, end);
    put('"');
  }

  template <class Int>
  void integer(Int v) {
    reserve(24);
    const auto r = std::to_chars(buf_.data() + size_, buf_.data() + size_ + 24, v);
    size_ = static_cast<std::size_t>(r.ptr - buf_.data());
  }

  void number(double v) {
    if (!std::isfinite(v)) return append("null", 4);
    reserve(64);
    char* begin = buf_.data() + size_;
    size_ += static_cast<std::size_t>(write_double(begin, v) - begin);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t more) {
    buf_.resize(std::max(buf_.size() * 2, size_ + more));
  }

  std::string buf_;
  std::size_t size_ = 0;
};

}  // namespace respondo::json::detail
