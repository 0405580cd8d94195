// The answer templates' compiler and renderer: blocks, escaping by place, and errors placed in
// the template's own text.
#include "engine/core/dynamic/template.hpp"

#include <gtest/gtest.h>

#include "engine/json/json5.hpp"

#include <string>
#include <vector>

namespace respondo::dynamic {
namespace {

using script::Value;

// Returns failures as text too, so one string comparison covers each outcome; the prefix tells
// whether compiling or rendering failed.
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
  // Holds a double quote, a less-than sign, a newline and an apostrophe, which the modes escape
  // differently.
  m.emplace("s", Value::string("a\"b<c\nd'"));
  m.emplace("n", Value::integer(42));
  m.emplace("list", Value::array({Value::string("x"), Value::integer(1), Value()}));
  m.emplace("empty", Value::array({}));
  return Value::map(std::move(m));
}

TEST(Templates, EscapingByPlace) {
  // In JSON mode the place of a tag decides: within a string literal just the escaped characters
  // are inserted, elsewhere a whole JSON value with its own quotes. In single quotes the
  // apostrophe is escaped as well. A missing value is `null` outside a JSON string but nothing at
  // all in text mode, and a quote inside a comment opens no string.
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
  // Inside a block, so that the text is shown as rendered, before it is made canonical.
  for (const Case& c : cases) {
    const std::string source = std::string("{{#if true}}") + c.source + "{{/if}}";
    EXPECT_EQ(render(source, c.mode, sample()), c.expected) << c.source;
  }
}

TEST(Templates, Blocks) {
  // An empty array and a missing value both count as false. Inside `each`, `index` starts at 0 and
  // `first` and `last` are set per item: the list of three gives a comma after `x` and after `1`
  // but not after the last item, a null that prints as nothing.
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
  // Lines and positions count from 1, and positions count characters, not bytes: `é` takes two
  // bytes, yet `nope` is at position 6. An unknown function, a wrong `each` operand and a negative
  // `repeat` count show up on rendering, so their texts lack the `compile error` prefix.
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
    // Some expected texts stop partway through the message, so just the beginning is compared.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.source << "\n  got: " << got;
  }
}

// A JSON template without blocks is made canonical once, at compile time: its answers must be
// byte for byte those of rendering and then making the result canonical.
TEST(Templates, CanonicalOnceGivesTheSameAnswers) {
  // The flag is true where tags stand as whole values or within string values, so the layout
  // around them can be settled before the values are known.
  struct Case {
    const char* source;
    bool canonical_once;
  } cases[] = {
      {R"({"b": {{ request.n }}, "a": "p{{ request.s }}q", "c": [1, {{ request.list }}]})", true},
      {"// c\n{b: '{{ request.s }}', a: {{ request.f }}, /* x */ z: {{ request.big }},}", true},
      {R"({"m": {{ request.m }}, "u": {{ request.missing }}, "t": "{{ request.missing }}"})", true},
      {R"({"bad": "{{ request.bad }}", "k": "\u00e9{{ request.n }}"})", true},
      {R"(["{{ request.s }}", {{ request.s }}, "{{ request.s }}{{ request.n }}"])", true},
      {R"({"{{ request.s }}": 1, "a": 2})", false},                // a value in a key
      {R"({"a": {{ request.n }}, "a": {{ request.n }}})", false},  // a repeated key
      {"{\"a\": 1 // {{ request.n }}\n}", false},                  // a value in a comment
      {R"({"a": "\u0000@0\u0000 {{ request.n }}"})", false},       // the marker as text
      {R"({"a": {{#if true}}1{{/if}}})", false},
  };
  // Values whose canonical form is easy to get wrong: escapes and a DEL character, large and
  // fractional numbers, bytes that are not UTF-8, a control character, and a nested map whose keys
  // are not given in sorted order.
  script::Map m;
  m.emplace("s", Value::string("a\"b<c\nd'\\/\x7f"));
  m.emplace("n", Value::integer(-42));
  m.emplace("f", Value::floating(1e21));
  m.emplace("big", Value::floating(0.1));
  m.emplace("bad", Value::string("x\xff\xfey"));
  m.emplace("list", Value::array({Value::string("\x01"), Value::floating(2.5), Value()}));
  script::Map inner;
  inner.emplace("z", Value::boolean(true));
  inner.emplace("a", Value::array({}));
  m.emplace("m", Value::map(std::move(inner)));
  const Value request = Value::map(std::move(m));
  for (const Case& c : cases) {
    RenderInput input;
    input.variables.emplace_back("request", request);
    auto once = compile_template(c.source, "t.json", Mode::json);
    // The same text inside a block is never made canonical at compile time.
    auto later =
        compile_template(std::string("{{#if true}}") + c.source + "{{/if}}", "t.json", Mode::json);
    ASSERT_TRUE(once && later) << c.source;
    bool canonical = false;
    // The second argument is set by render and tells whether the text is already canonical; when
    // it is not, the text still has to be converted.
    auto fast = (*once)->render(input, &canonical);
    EXPECT_EQ(canonical, c.canonical_once) << c.source;
    auto slow = (*later)->render(input);
    ASSERT_TRUE(fast && slow) << c.source;
    // Converting the plain rendering gives the reference that the shortcut has to match byte for
    // byte.
    auto expected = json::json5_to_canonical(*slow);
    ASSERT_TRUE(expected) << c.source << ": " << expected.error();
    if (canonical) {
      EXPECT_EQ(*fast, *expected) << c.source;
    } else {
      // Without the shortcut, the text must equal the plain rendering, so the template's comments
      // and key order are still in it.
      EXPECT_EQ(*fast, *slow) << c.source;
    }
  }
}

// Many expressions on one long line: each compiled by itself, its errors still placed.
TEST(Templates, ManyExpressionsOnOneLine) {
  std::string source = "[";
  for (int i = 0; i < 20000; ++i) source += "{{ " + std::to_string(i) + " }},";
  // Position of whatever is appended next, counted from 1. In the second check `{{ ` takes three
  // characters there, so `nope` starts at column + 3.
  const std::size_t column = source.size() + 1;
  // Each tag loses four braces and two spaces, six characters, when it is replaced by its number,
  // and `0]` adds two: 228891 - 120000 + 2 = 108893.
  EXPECT_EQ(render(source + "0]", Mode::json).size(), source.size() - 20000 * 6 + 2);
  EXPECT_EQ(render(source + "{{ nope() }}]", Mode::json), "error: t.json: line 1, position " +
                                                              std::to_string(column + 3) +
                                                              ": function `nope` is not defined");
}

// The extension alone decides, whatever its case, and anything other than the JSON and HTML names
// here is text. The dot in `a.json/readme` belongs to a directory and does not count.
TEST(Templates, FileModes) {
  EXPECT_EQ(file_mode("data/a.json"), Mode::json);
  EXPECT_EQ(file_mode("a.JSON5"), Mode::json);
  EXPECT_EQ(file_mode("x/page.html"), Mode::html);
  EXPECT_EQ(file_mode("notes.txt"), Mode::text);
  EXPECT_EQ(file_mode("a.json/readme"), Mode::text);
}

}  // namespace
}  // namespace respondo::dynamic
