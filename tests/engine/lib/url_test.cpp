/*
 * Table tests for percent-decoding, splitting a request target, query parameters and cookies.
 * Malformed input matters as much as good input here: lenient decoding keeps it as text, strict
 * decoding reports its offset, and the cookie parser drops pairs it cannot use.
 */
#include "engine/lib/url.hpp"

#include <gtest/gtest.h>

namespace respondo::url {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view text;
    Plus plus;
    std::string lenient;
    std::string strict;  // "!" + message for an error
  };
  const Case cases[] = {
      {"a%20b", Plus::as_is, "a b", "a b"},
      {"a+b", Plus::as_is, "a+b", "a+b"},
      {"a+b", Plus::space, "a b", "a b"},
      {"%2B+%2b", Plus::space, "+ +", "+ +"},
      {"%41%4a%4A", Plus::as_is, "AJJ", "AJJ"},
      {"%00x", Plus::as_is, "\0x"s, "\0x"s},  // NUL decodes; callers that forbid it check
      {"100%", Plus::as_is, "100%", "!\"%\" not followed by two hex digits at offset 3"},
      {"%4", Plus::as_is, "%4", "!\"%\" not followed by two hex digits at offset 0"},
      {"%zz%41", Plus::as_is, "%zzA", "!\"%\" not followed by two hex digits at offset 0"},
      {"%%41", Plus::as_is, "%A", "!\"%\" not followed by two hex digits at offset 0"},
      {"caf%C3%A9", Plus::as_is, "caf\xc3\xa9", "caf\xc3\xa9"},
      {"", Plus::space, "", ""},
  };
  // Lenient decoding leaves a bad "%" in place and goes on with the next character: in "%%41" the
  // first "%" stays and "%41" becomes "A".
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text, c.plus), c.lenient) << c.text;
    auto strict = percent_decode_strict(c.text, c.plus);
    if (c.strict.starts_with("!")) {
      ASSERT_FALSE(strict.ok()) << c.text;
      EXPECT_EQ("!" + strict.error(), c.strict) << c.text;
    } else {
      ASSERT_TRUE(strict.ok()) << c.text << ": " << strict.error();
      EXPECT_EQ(*strict, c.strict) << c.text;
    }
  }
  // The third argument is added to the reported offset: the "%" is at index 1, so a base of 10
  // gives 11.
  EXPECT_EQ(percent_decode_strict("a%", Plus::as_is, 10).error(),
            "\"%\" not followed by two hex digits at offset 11");
}

TEST(SplitTarget, PathAndQuery) {
  struct Case {
    std::string_view target, path, query;
    bool has_query;
  };
  // The fragment is cut before the query is looked for, so the "?" in "/a#x?y" starts none.
  // has_query tells "/a?" from "/a", as both have an empty query.
  const Case cases[] = {
      {"/a/b?x=1#frag", "/a/b", "x=1", true},
      {"/a?", "/a", "", true},
      {"/a#x?y", "/a", "", false},
      {"/", "/", "", false},
      {"http://h:1/p/q?z", "/p/q", "z", true},
      {"http://h:1", "/", "", false},
      {"http://h?a=/b", "/", "a=/b", true},
      {"*", "*", "", false},
      {"h:443", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    const auto parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
    EXPECT_EQ(parts.has_query, c.has_query) << c.target;
  }
}

TEST(QueryParams, RepeatedKeysKeepTheirOrderAndDecodeOnce) {
  // Splitting comes before decoding, so %3D%26 stays inside the value of x, and the encoded name
  // %74ag counts as another tag.
  const Query query("tag=a&tag=b+c&&n&x=%3D%26&tag=&%74ag=d", Plus::space);
  EXPECT_EQ(query.first("tag"), "a");
  EXPECT_EQ(query.all("tag"), (std::vector<std::string_view>{"a", "b c", "", "d"}));
  EXPECT_EQ(query.first("n"), "") << "a name without '=' has the empty value";
  EXPECT_EQ(query.first("x"), "=&");
  EXPECT_FALSE(query.first("missing"));
  // Seven segments lie between the "&" signs; the empty one is not kept.
  EXPECT_EQ(query.items().size(), 6u);
  EXPECT_EQ(Query("a+b=c+d", Plus::as_is).first("a+b"), "c+d");
}

TEST(Cookies, PairsInOrderQuotedValuesUnquoted) {
  // "flag" has no "=" and "=x" has no name, so both are dropped; "a=1=2" splits at its first "=".
  const auto cookies = parse_cookies(" session=abc; theme=\"dark\";flag; =x; a=1=2 ");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"session", "abc"}, {"theme", "dark"}, {"a", "1=2"}};
  EXPECT_EQ(cookies, expected);
}

}  // namespace
}  // namespace respondo::url
