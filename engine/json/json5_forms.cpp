#include "engine/json/json5_forms.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace respondo::json::detail {

namespace {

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

}  // namespace

// The writer prints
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

namespace {

// The members in key order, without the repeated keys that lose; returns the end of those kept.
Member* order_members(Member* first, Member* last) {
  const auto count = static_cast<std::size_t>(last - first);
  if (count <= 16) {
    // Objects have few keys: a stable insertion sort, with no allocation.
    for (Member* i = first + 1; i < last; ++i) {
      const Member m = *i;
      Member* j = i;
      for (; j > first && key_less(m.key, j[-1].key); --j) *j = j[-1];
      *j = m;
    }
  } else {
    std::stable_sort(first, last,
                     [](const Member& a, const Member& b) { return key_less(a.key, b.key); });
  }
  Member* kept_end = first;
  for (Member* i = first; i < last; ++i) {
    if (i + 1 < last && i->key == i[1].key) continue;  // a later one wins
    *kept_end++ = *i;
  }
  return kept_end;
}

// Moves the kept members' texts to that order.
void place_members(JsonOut& out, std::size_t body, const Member* first, const Member* kept_end,
                   std::vector<char>& scratch) {
  const Member* largest = first;
  std::size_t largest_size = 0;
  for (const Member* i = first; i < kept_end; ++i) {
    if (i->end - i->begin > largest_size) {
      largest = i;
      largest_size = i->end - i->begin;
    }
  }
  char* const text = out.data();
  const std::size_t total = out.size() - body;
  if (largest_size < 4096) {
    // Small objects: each member goes to scratch in its place, then all of it comes back.
    if (scratch.size() < total) scratch.resize(std::max(total, 2 * scratch.size()));
    char* to = scratch.data();
    for (const Member* i = first; i < kept_end; ++i) {
      if (i != first) *to++ = ',';
      JsonOut::copy(to, text + i->begin, i->end - i->begin);
      to += i->end - i->begin;
    }
    const auto size = static_cast<std::size_t>(to - scratch.data());
    std::memcpy(text + body, scratch.data(), size);
    out.truncate(body + size);
    return;
  }
  // A large member (often the one holding the rest of the document) moves once, straight to
  // its place; the others go through scratch.
  const std::size_t moved = total - largest_size;
  if (scratch.size() < moved) scratch.resize(std::max(moved, 2 * scratch.size()));
  char* to = scratch.data();
  std::size_t largest_at = body;
  for (const Member* i = first; i < kept_end; ++i) {
    if (i < largest) largest_at += i->end - i->begin + 1;
    if (i == largest) continue;
    JsonOut::copy(to, text + i->begin, i->end - i->begin);
    to += i->end - i->begin;
  }
  if (largest_at != largest->begin)
    std::memmove(text + largest_at, text + largest->begin, largest_size);
  std::size_t at = body;
  const char* from = scratch.data();
  for (const Member* i = first; i < kept_end; ++i) {
    if (i != first) text[at++] = ',';
    const std::size_t size = i->end - i->begin;
    if (i != largest) {
      JsonOut::copy(text + at, from, size);
      from += size;
    }
    at += size;
  }
  out.truncate(at);
}

}  // namespace

void sort_members(JsonOut& out, std::size_t body, Member* first, Member* last,
                  std::vector<char>& scratch) {
  place_members(out, body, first, order_members(first, last), scratch);
}

}  // namespace respondo::json::detail
