/*
 * Checks how paths with captures are recognised, ranked, matched and decoded, how captured values
 * are put into a text, and how a query parameter is read. Templates are added to a PathTemplates
 * first; match then yields the winning template, its decoded captures and an unsafe flag. The
 * substitution tests write such name and value pairs by hand, so they do not depend on matching.
 */
#include "engine/core/sources/path_templates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/sources/body_patterns.hpp"

namespace respondo {
namespace {

using Captures = std::vector<std::pair<std::string, std::string>>;

TEST(PathTemplates, WhatMakesATemplate) {
  struct Case {
    const char* path;
    bool is_template;
  };
  const Case cases[] = {
      {"/users/{id}", true}, {"/files/*", true}, {"/*", true},         {"/{a}", true},
      {"/users", false},     {"/a/*/b", false},  {"/{}", false},       {"/x{id}", false},
      {"/{a}b", false},      {"", false},        {"/a/{b{c}}", false}, {"/*x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_template(c.path), c.is_template) << c.path;
  EXPECT_EQ(template_capture_names("/a/{id}/{name}/*"),
            (std::vector<std::string>{"id", "name", "*"}));
}

// Literal segments first, then fewer captures, then a capture of one segment before the rest,
// then byte order; a one-segment capture never matches an empty segment.
TEST(PathTemplates, RanksTheMatches) {
  PathTemplates templates;
  for (const char* key : {"/p/x/{b}", "/p/{a}/y", "/p/{a}/{b}", "/p/{a}", "/p/*", "/q/{a}/c",
                          "/q/b/{c}", "/{a}/{b}/{c}/{d}", "/r/*", "/r/{a}", "/*"}) {
    templates.add(key);
  }
  struct Case {
    const char* path;
    const char* winner;  // nullptr: none matches
  };
  const Case cases[] = {
      {"/p/x/z", "/p/x/{b}"},
      {"/p/w/y", "/p/{a}/y"},
      {"/p/w/z", "/p/*"},
      {"/p/w", "/p/{a}"},
      {"/p", "/p/*"},
      {"/p/", "/p/*"},
      {"/q/b/c", "/q/b/{c}"},
      {"/r/x", "/r/{a}"},
      {"/r/x/y", "/r/*"},
      {"/z/y/x/w", "/*"},
      {"/", "/*"},
      {"/q/b/c/d", "/*"},
  };
  for (const auto& c : cases) {
    const auto match = templates.match(c.path);
    ASSERT_TRUE(match) << c.path;
    EXPECT_EQ(*match->url_path, c.winner) << c.path;
  }
  PathTemplates narrow;
  narrow.add("/u/{id}");
  for (const char* path : {"/u", "/u/", "/u/1/2", "u/1", "*", ""}) {
    EXPECT_FALSE(narrow.match(path)) << path;
  }
}

TEST(PathTemplates, CapturesArePercentDecodedAndCheckedForEscapes) {
  PathTemplates templates;
  templates.add("/u/{id}");
  templates.add("/f/*");
  struct Case {
    const char* path;
    Captures captures;
    bool unsafe;
  };
  // The check sees the decoded value, so `%2e%2E` is flagged just like `..`. A slash is flagged in
  // a one-segment capture but is normal in the star's, where a leading slash or a segment starting
  // with a dot is what raises the flag.
  const Case cases[] = {
      {"/u/42", {{"id", "42"}}, false},
      {"/u/J%C3%B6rg%20K", {{"id", "J\xc3\xb6rg K"}}, false},
      {"/u/100%", {{"id", "100%"}}, false},  // not an escape: kept
      {"/u/a+b", {{"id", "a+b"}}, false},
      {"/u/a%2Fb", {{"id", "a/b"}}, true},
      {"/u/..", {{"id", ".."}}, true},
      {"/u/%2e%2E", {{"id", ".."}}, true},
      {"/u/.env", {{"id", ".env"}}, true},
      {"/u/a%00b", {{"id", std::string("a\0b", 3)}}, true},
      {"/f", {{"*", ""}}, false},
      {"/f/a/b.txt", {{"*", "a/b.txt"}}, false},
      {"/f/a%2Fb.txt", {{"*", "a/b.txt"}}, false},
      {"/f/a/../../x", {{"*", "a/../../x"}}, true},
      {"/f/a/.git/config", {{"*", "a/.git/config"}}, true},
      {"/f//etc/passwd", {{"*", "/etc/passwd"}}, true},
      {"/f/%2Fetc", {{"*", "/etc"}}, true},
  };
  for (const auto& c : cases) {
    const auto match = templates.match(c.path);
    ASSERT_TRUE(match) << c.path;
    EXPECT_EQ(match->captures, c.captures) << c.path;
    EXPECT_EQ(match->unsafe, c.unsafe) << c.path;
  }
}

TEST(PathTemplates, SubstitutesEachCaptureOnce) {
  // The value of `id` looks like a placeholder itself: a second pass over the output would wrongly
  // turn it into `Ann`.
  const Captures captures = {{"id", "{name}"}, {"name", "Ann"}, {"*", "a/b"}};
  EXPECT_EQ(substitute_captures("{id}-{name}/{*}.json", captures), "{name}-Ann/a/b.json");
  EXPECT_EQ(substitute_captures("{other} {id", captures), "{other} {id");
  EXPECT_EQ(substitute_captures("{{id}}", captures), "{{name}}");
  EXPECT_EQ(substitute_captures("", captures), "");
}

TEST(PathTemplates, EscapesCapturesInsideJsonStrings) {
  const Captures captures = {{"v", "a\"\\\n}"}, {"n", "7"}};
  const std::pair<const char*, const char*> cases[] = {
      {R"({"k":"{v}"})", R"({"k":"a\"\\\n}"})"},
      {R"({"k":{n},"v":"{v}"})", R"({"k":7,"v":"a\"\\\n}"})"},
      {R"({"k":{v}})", "{\"k\":a\"\\\n}}"},                 // outside a string: as it stands
      {R"({"k":"x\"{v}\""})", R"({"k":"x\"a\"\\\n}\""})"},  // an escaped quote does not end it
      {R"({"k\\":{v}})", "{\"k\\\\\":a\"\\\n}}"},           // an escaped backslash does not escape
      {R"(say "{v}" and {v})", "say \"a\\\"\\\\\\n}\" and a\"\\\n}"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(substitute_captures(text, captures, true), expected) << text;
  }
  EXPECT_EQ(substitute_captures("\"{v}\"", {{"v", "\xff\x01"}}, true), "\"\xef\xbf\xbd\\u0001\"");
}

TEST(QueryPatterns, FirstValueOfAParameter) {
  struct Case {
    const char* target;
    const char* name;
    std::optional<std::string> value;
  };
  // Names are decoded before they are compared, and the fragment is cut off first. A parameter
  // without a value gives an empty string, an absent one nullopt.
  const Case cases[] = {
      {"/s?q=shoes", "q", "shoes"},
      {"/s?a=1&q=red%20shoes&q=x", "q", "red shoes"},
      {"/s?q=red+shoes", "q", "red shoes"},
      {"/s?%71=x", "q", "x"},
      {"/s?q", "q", ""},
      {"/s?q=", "q", ""},
      {"/s?qq=1&&q=2#q=3", "q", "2"},
      {"/s?x=1#q=3", "q", std::nullopt},
      {"/s", "q", std::nullopt},
      {"/s?q=a=b", "q", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(c.target, c.name), c.value) << c.target;
}

}  // namespace
}  // namespace respondo
