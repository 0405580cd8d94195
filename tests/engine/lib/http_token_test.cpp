/*
 * Checks `is_token` against a table of strings: a text made up of characters an HTTP token may
 * hold passes, while an empty one, or one with a separator, control or non-ASCII byte, fails.
 */
#include "engine/lib/http_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace respondo {
namespace {

TEST(HttpToken, NamesAreRunsOfTchar) {
  const struct {
    std::string text;
    bool token;
  } cases[] = {
      {"X-Request-Id", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"a b", false},
      {"a:b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},  // NUL is no special character
      {"caf\xC3\xA9", false},
      {"(x)", false},
      {"a\"b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_token(c.text), c.token) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace respondo
