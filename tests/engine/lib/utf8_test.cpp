#include "engine/lib/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace respondo {
namespace {

struct Utf8Case {
  std::string text;
  std::size_t valid_prefix;  // == text.size() when valid
};

TEST(Utf8, AcceptsStrictUtf8AndFindsTheFirstBadByte) {
  const std::string ascii16 = "0123456789abcdef";
  const Utf8Case cases[] = {
      {"", 0},
      {ascii16 + ascii16, 32},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 14},  // é € 😀
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7},                // U+FFFF and U+10FFFF
      {"\x80", 0},                                        // lone continuation byte
      {"ab\xC0\x80", 2},                                  // overlong NUL
      {"\xC1\xBF", 0},                                    // overlong two-byte
      {"\xE0\x80\xAF", 0},                                // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0},                            // overlong four-byte
      {"x\xED\xA0\x80", 1},                               // high surrogate
      {"\xED\xBF\xBF", 0},                                // low surrogate
      {"\xF4\x90\x80\x80", 0},                            // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"ok\xE2\x82", 2},                 // truncated at the end
      {"\xE2\x82x", 0},                  // truncated before ASCII
      {ascii16 + "\xC3" + ascii16, 16},  // bad byte inside the eight-byte fast path
      {ascii16 + "1234567\xA9", 23},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.text), c.valid_prefix) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_prefix == c.text.size())
        << testing::PrintToString(c.text);
  }
}

// A walk over text from outside: every valid sequence is its code point, every byte that starts
// none is one U+FFFD, and the walk never reads past the end.
TEST(Utf8, DecodingWalksCharactersAndReplacesBadBytes) {
  const struct {
    std::string text;
    std::u32string chars;
  } cases[] = {
      {"", U""},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
      {"\xF4\x8F\xBF\xBF\x7F", U"\U0010FFFF\x7F"},
      {"\xC0\x80", U"\uFFFD\uFFFD"},              // overlong: both bytes replaced
      {"\xED\xA0\x80x", U"\uFFFD\uFFFD\uFFFDx"},  // surrogate
      {"ok\xE2\x82", U"ok\uFFFD\uFFFD"},          // truncated at the end
      {"\xE2\x82\xAC\x80", U"\u20AC\uFFFD"},      // stray continuation
      {std::string("\0\xF5", 2), std::u32string(U"\0\uFFFD", 2)},
  };
  for (const auto& c : cases) {
    std::u32string chars;
    for (std::size_t i = 0; i < c.text.size();) chars += decode_utf8(c.text, i);
    EXPECT_TRUE(chars == c.chars) << testing::PrintToString(c.text);
  }
}

// Each length's first and last code point goes through encoding and decoding unchanged.
TEST(Utf8, EncodingRoundTripsAtEveryLengthBoundary) {
  const struct {
    std::uint32_t c;
    std::size_t length;
  } cases[] = {{0, 1},     {0x7F, 1},   {0x80, 2},    {0x7FF, 2},
               {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
  for (const auto& c : cases) {
    char bytes[4];
    const std::size_t n = encode_utf8(c.c, bytes);
    EXPECT_EQ(n, c.length) << std::hex << c.c;
    EXPECT_EQ(valid_utf8_prefix(std::string_view(bytes, n)), n) << std::hex << c.c;
    std::size_t i = 0;
    EXPECT_EQ(static_cast<std::uint32_t>(decode_utf8(std::string_view(bytes, n), i)), c.c);
    EXPECT_EQ(i, n);
  }
}

}  // namespace
}  // namespace respondo
