// The answer templates' compiler and renderer: blocks, escaping by place, and errors placed in
// the template's own text.
#include "engine/core/dynamic/template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace respondo::dynamic {
namespace {

using script::Value;

std::string render(std::string_view source, Mode mode, Value request = Value()) {
  auto compiled = compile_template(source, "t.json", mode);
  if (!compiled) return "compile error: " + compiled.error();
  RenderInput input;
  input.variables.emplace_back("request", std::move(request));
  auto text = (*compiled)->render(input);
  if (!text) return "error: " + text.error();
  return *text;
}

Value sample() {
  script::Map m;
  m.emplace("s", Value::string("a\"b<c\nd'"));
  m.emplace("n", Value::integer(42));
  m.emplace("list", Value::array({Value::string("x"), Value::integer(1), Value()}));
  m.emplace("empty", Value::array({}));
  return Value::map(std::move(m));
}

TEST(Templates, EscapingByPlace) {
  struct Case {
    const char* source;
    Mode mode;
    const char* expected;
  } cases[] = {
      {R"({"a": "{{ request.s }}"})", Mode::json, R"({"a": "a\"b<c\nd'"})"},
      {R"({'a': '{{ request.s }}'})", Mode::json, R"({'a': 'a\"b<c\nd\''})"},
      {R"({"a": {{ request.s }}, "n": {{ request.n }}})", Mode::json,
       R"({"a": "a\"b<c\nd'", "n": 42})"},
      {R"({"l": {{ request.list }}, "u": {{ request.missing }}})", Mode::json,
       R"({"l": ["x",1,null], "u": null})"},
      // A quote that is escaped in the literal does not end its string.
      {R"({"a": "\"{{ request.n }}"})", Mode::json, R"({"a": "\"42"})"},
      {"// \"\n{\"a\": {{ request.n }}}", Mode::json, "// \"\n{\"a\": 42}"},
      {"<p>{{ request.s }}</p>", Mode::html, "<p>a&quot;b&lt;c\nd&#39;</p>"},
      {"{{ request.s }}|{{ request.list }}", Mode::text, "a\"b<c\nd'|[\"x\",1,null]"},
      {R"({"a": "<{{ request.missing }}>"} {{ request.missing }})", Mode::text, R"({"a": "<>"} )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.source, c.mode, sample()), c.expected) << c.source;
  }
}

TEST(Templates, Blocks) {
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"{{#if request.n > 40}}big{{else}}small{{/if}}", "big"},
      {"{{#if request.empty}}some{{else}}none{{/if}}", "none"},
      {"{{#if request.missing}}yes{{/if}}.", "."},
      {"{{#each request.list as x}}[{{x}}{{#if !last}},{{/if}}]{{/each}}", "[x,][1,][]"},
      {"{{#each request.list as x}}{{index}}{{first}} {{/each}}", "0true 1false 2false "},
      {"{{#repeat 3 as i}}{{i}}{{/repeat}}", "012"},
      {"{{#repeat 2}}ab{{/repeat}}", "abab"},
      {"{{#repeat 2 as i}}{{#repeat 2 as j}}{{i}}{{j}} {{/repeat}}{{/repeat}}", "00 01 10 11 "},
      {"{{#each request.empty as x}}never{{/each}}ok", "ok"},
      {"no tags at all", "no tags at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source, Mode::text, sample()), c.expected);
}

TEST(Templates, ErrorsNameTheirPlace) {
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"ab\n  {{ 1 + }}", "compile error: t.json: line 2, position 9: expected an expression"},
      {"x {{ 1", "compile error: t.json: line 1, position 3: `{{` is not closed by `}}`"},
      {"\n {{#if true}}", "compile error: t.json: line 2, position 2: `{{#if}}` is not closed"},
      {"{{/each}}", "compile error: t.json: line 1, position 1: `{{/each}}` closes no block"},
      {"{{#if true}}{{/each}}", "compile error: t.json: line 1, position 13: `{{/each}}` cannot"},
      {"{{else}}", "compile error: t.json: line 1, position 1: `{{else}}` outside"},
      {"{{#loop x}}", "compile error: t.json: line 1, position 1: unknown block `{{#loop}}`"},
      {"{{#each [1]}}",
       "compile error: t.json: line 1, position 1: write `{{#each LIST as NAME}}`"},
      {"{{ }}", "compile error: t.json: line 1, position 1: `{{ }}` holds no expression"},
      {"é {{ nope() }}", "error: t.json: line 1, position 6: function `nope` is not defined"},
      {"{{#each 3 as x}}{{/each}}",
       "error: t.json: line 1, position 1: `{{#each}}` takes an array"},
      {"{{#repeat -1}}{{/repeat}}",
       "error: t.json: line 1, position 1: `{{#repeat}}` takes a whole"},
  };
  for (const Case& c : cases) {
    const std::string got = render(c.source, Mode::text, sample());
    EXPECT_TRUE(got.starts_with(c.expected)) << c.source << "\n  got: " << got;
  }
}

TEST(Templates, FileModes) {
  EXPECT_EQ(file_mode("data/a.json"), Mode::json);
  EXPECT_EQ(file_mode("a.JSON5"), Mode::json);
  EXPECT_EQ(file_mode("x/page.html"), Mode::html);
  EXPECT_EQ(file_mode("notes.txt"), Mode::text);
  EXPECT_EQ(file_mode("a.json/readme"), Mode::text);
}

}  // namespace
}  // namespace respondo::dynamic
