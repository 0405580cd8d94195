/*
 * Checks two routes from JSON5 text to canonical JSON against each other and against nlohmann's
 * own parser and writer. The first route reads the text into a value with parse_json5 and writes
 * it with write_canonical; the second, json5_to_canonical, goes from text to text. Hand-written
 * tables pin exact values, texts and error messages. Random tests build a value with random_value,
 * spell it in varied JSON5 with write_json5 and expect the canonical form of the original value
 * back. Each random test seeds its own generator, so a failure repeats.
 */
#include "engine/json/json5.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "engine/json/canonical.hpp"
#include "tests/support/js_numbers.hpp"

namespace respondo::json {
namespace {

using nlohmann::json;

// nlohmann's dump() with exponents written as JavaScript writes them (1e21, 1.5e-7): the
// reference every writer must match.
std::string js_dump(const json& value) {
  // dump() writes 1e15 as 1e+15 and 1e-5 as 1e-05, while the expected texts here have 1e15 and
  // 1e-5. Keys come out sorted because nlohmann keeps objects in a sorted map. dump() throws on
  // invalid UTF-8, so pass only values whose strings are valid.
  return respondo::test_support::js_exponents(value.dump());
}

// The one-pass writer must agree with reading a value and writing it, in text and in errors.
void expect_one_pass_agrees(const std::string& text) {
  const auto value = parse_json5(text);
  const auto direct = json5_to_canonical(text);
  // Both must succeed or both must fail before either side is opened below. A failed ASSERT leaves
  // only this helper, so a caller's loop goes on to its next text.
  ASSERT_EQ(direct.ok(), value.ok()) << text;
  if (value.ok()) {
    EXPECT_EQ(*direct, write_canonical(*value)) << text;
  } else {
    EXPECT_EQ(direct.error(), value.error()) << text;
  }
}

// The first test parses json and compares values, so the spelling is free there. The other tests
// that use this struct compare it with the output character by character, so there it must be in
// canonical form, with sorted keys and no spaces.
struct EquivalentCase {
  std::string json5;
  std::string json;  // the same value written as plain JSON
};

TEST(Json5, ReadsJson5FormsAsTheirJsonEquivalents) {
  // The number rows sit on the edges of the integer types: 18446744073709551615 is the largest
  // unsigned 64-bit value and stays exact, and one more becomes a double. Several string literals
  // are split in two because a C++ hex escape takes in every hex digit that follows: \xA8 and the
  // f of five would be read as one escape.
  const EquivalentCase cases[] = {
      // comments, trailing commas, unquoted keys
      {"// head\n{a: 1, /* inner */ b: [1, 2,], // tail\n}", R"({"a":1,"b":[1,2]})"},
      {"/**/[/* a */1/***/,2 /* ** / */]/* end */", "[1,2]"},
      {"{$a_1: 1, _: 2, A9: 3}", R"({"$a_1":1,"_":2,"A9":3})"},
      {"{\\u0061b: 1, c\\u0024: 2}", R"({"ab":1,"c$":2})"},
      {"{caf\xC3\xA9: 1, \xE6\x97\xA5\xE6\x9C\xAC: 2}",
       "{\"caf\xC3\xA9\":1,\"\xE6\x97\xA5\xE6\x9C\xAC\":2}"},
      {"{true: 1, null: 2, Infinity: 3}", R"({"true":1,"null":2,"Infinity":3})"},
      {"{'single': 'q', \"double\": \"q\"}", R"({"single":"q","double":"q"})"},
      {"{a: 1, b: 2, a: 3}", R"({"a":3,"b":2})"},  // the last repeated key wins
      {"{a: {x: 1}, a: [2]}", R"({"a":[2]})"},
      {"[{}, [], {a: []}, [[]],]", R"([{},[],{"a":[]},[[]]])"},
      // strings
      {R"('it\'s "quoted"')", R"("it's \"quoted\"")"},
      {R"("it's \"quoted\"")", R"("it's \"quoted\"")"},
      {R"('\b\f\n\r\t\v\0\/\\')", R"("\b\f\n\r\t\u000b\u0000/\\")"},
      {R"('\x41\xe9\u00E9\u20ac\uD83D\uDE00')",
       "\"A\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {R"('\a\q\ \é')", "\"aq \xC3\xA9\""},  // any other character escapes to itself
      {"'one \\\ntwo \\\r\nthree \\\rfour \\\xE2\x80\xA8"
       "five'",
       R"("one two three four five")"},
      {"'tab\there'", R"("tab\there")"},           // raw control characters other than line breaks
      {"'a\xE2\x80\xA8z'", "\"a\xE2\x80\xA8z\""},  // U+2028 needs no escape in a string
      // numbers
      {"[0x1F, 0XaBcD, -0xff, +0x10, 0x0000000000000000001]", "[31,43981,-255,16,1]"},
      {"[.5, 5., +1, -.5e1, 1.e2, +0.25, 0e5]", "[0.5,5.0,1,-5.0,100.0,0.25,0.0]"},
      {"[18446744073709551615, 18446744073709551616]",
       "[18446744073709551615,18446744073709551616]"},
      {"[-9223372036854775808, -9223372036854775809]",
       "[-9223372036854775808,-9223372036854775809]"},
      {"[9999999999999999999,-1000000000000000000,-9223372036854775807,-1,0,-10]",
       "[9999999999999999999,-1000000000000000000,-9223372036854775807,-1,0,-10]"},
      {"[0xFFFFFFFFFFFFFFFF, 0x10000000000000000, -0x8000000000000000]",
       "[18446744073709551615,18446744073709551616,-9223372036854775808]"},
      {"[-0, -0.0, 1e-400, -1e-400]", "[-0,-0.0,0.0,-0.0]"},
      // white space: VT, FF, NBSP, BOM, U+2028, U+2029, U+1680, U+2000, U+202F, U+205F, U+3000
      {"\xEF\xBB\xBF\v\f\xC2\xA0[\xE2\x80\xA8"
       "1\xE2\x80\xA9,\xE1\x9A\x80"
       "2\xE2\x80\x80,"
       "\xE2\x80\xAF"
       "3\xE2\x81\x9F,\xE3\x80\x80"
       "4]\xC2\xA0",
       "[1,2,3,4]"},
      {"  true ", "true"},
      {"null", "null"},
      {"'top'", R"("top")"},
  };
  for (const auto& c : cases) {
    const auto got = parse_json5(c.json5);
    ASSERT_TRUE(got.ok()) << c.json5 << " -> " << got.error();
    const json want = json::parse(c.json);
    EXPECT_EQ(*got, want) << c.json5;
    // The comparison of values above treats 1 and 1.0 as equal, and 0.0 and -0.0 too. Only the
    // text tells them apart, so this line is what catches a number read as the wrong type or with
    // its sign lost.
    EXPECT_EQ(write_canonical(*got), js_dump(want)) << c.json5;
    expect_one_pass_agrees(c.json5);
  }
}

TEST(Json5, IntegersKeepTheJsonReadersTypes) {
  struct TypeCase {
    const char* text;
    json::value_t type;
  };
  // The sign and the range choose the type. A whole number without a minus is unsigned, one with a
  // minus is signed, even -0, and one that fits neither 64-bit type becomes a double, as does
  // anything with a point or an exponent.
  const TypeCase cases[] = {
      {"0", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"-1", json::value_t::number_integer},
      {"-0", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"-9223372036854775809", json::value_t::number_float},
      {"18446744073709551616", json::value_t::number_float},
      {"1.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},
      {"0x10", json::value_t::number_unsigned},
      {"-0x10", json::value_t::number_integer},
  };
  for (const auto& c : cases) {
    const auto got = parse_json5(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got->type(), c.type) << c.text;
    // Hex is not JSON, and json::parse would throw on it, so only the decimal rows are also held
    // against nlohmann's choice of type.
    if (std::string_view(c.text).find('x') == std::string_view::npos) {
      EXPECT_EQ(json::parse(c.text).type(), c.type) << c.text;
    }
  }
}

TEST(Json5, NonFiniteNumbersAreDoublesWrittenAsNull) {
  // These forms need a test of their own because nlohmann's parser cannot serve as the reference:
  // it has no words for infinity or NaN, and it throws on 1e400 as out of range.
  const auto got = parse_json5("[Infinity, -Infinity, +Infinity, NaN, -NaN, +NaN, 1e400, -1e999]");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 8u);
  // The value keeps infinity with its sign, and NaN, as doubles; that is lost only in writing,
  // since JSON has no form for them. NaN needs isnan because it compares unequal even to itself.
  EXPECT_TRUE(std::isinf((*got)[0].get<double>()) && (*got)[0].get<double>() > 0);
  EXPECT_TRUE(std::isinf((*got)[1].get<double>()) && (*got)[1].get<double>() < 0);
  EXPECT_TRUE(std::isnan((*got)[3].get<double>()));
  EXPECT_TRUE(std::isinf((*got)[6].get<double>()) && (*got)[6].get<double>() > 0);
  EXPECT_TRUE(std::isinf((*got)[7].get<double>()) && (*got)[7].get<double>() < 0);
  EXPECT_EQ(write_canonical(*got), "[null,null,null,null,null,null,null,null]");
}

// Every JSON text must read exactly as the JSON reader reads it.
TEST(Json5, ReadsJsonTextsLikeTheJsonReader) {
  // The numbers are picked for exactness: 9007199254740993 is one more than 2^53 and would change
  // if it went through a double, and 5e-324 and 1.7976931348623157e308 are the smallest and
  // largest positive doubles.
  const char* texts[] = {
      R"({"b": 1, "a": [1, 2]})",
      " [ 0 , -0 , -0.0 , 1E2 , 1e+2 , 1E-2 , 0.1 , 123.456e-7 , 5e-324 , 1.7976931348623157e308 "
      "] ",
      R"([2.2250738585072014e-308, 4.9406564584124654e-324, 9007199254740993, 0.30000000000000004])",
      R"(["\u0000", "\ud834\udd1e", "\/", "\"\\\b\f\n\r\t", "\u00e9\u20AC", "é€😀"])",
      "{\"\": \"\", \"a b\": {\"\\u0041\": null}, \"k\": [true, false, null]}",
      "\t\n\r {\"nested\": [[[[{\"deep\": [1, {\"x\": -12.5e-3}]}]]]]}\n",
      R"("a string alone")",
      "12345678901234567890123",
  };
  for (const char* text : texts) {
    const auto got = parse_json5(text);
    ASSERT_TRUE(got.ok()) << text << " -> " << got.error();
    const json want = json::parse(text);
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(write_canonical(*got), js_dump(want)) << text;
    expect_one_pass_agrees(text);
  }
}

json random_value(std::mt19937_64& rng, int depth) {
  // pick(n) gives 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [&] {
    // Each piece is one or more whole characters, so joined pieces are valid UTF-8, which dump()
    // needs. The draw below uses the number of entries, 15, so change both together. A text has 0
    // to 5 pieces; empty and repeated texts are expected.
    static const char* pieces[] = {"a",
                                   "Z",
                                   " ",
                                   "\"",
                                   "\\",
                                   "/",
                                   "\n",
                                   "\t",
                                   "\x01",
                                   "\x7f",
                                   "\xC3\xA9",
                                   "\xE2\x82\xAC",
                                   "\xF0\x9F\x98\x80",
                                   "key",
                                   "0"};
    std::string s;
    for (int i = pick(6); i > 0; --i) s += pieces[pick(15)];
    return s;
  };
  // Cases 6 and up are the containers. From depth 5 on only the six scalar cases can be drawn,
  // which ends the recursion: containers occur at depths 0 to 4.
  switch (depth > 4 ? pick(6) : pick(8)) {
    case 0:
      return nullptr;
    case 1:
      return pick(2) == 0;
    case 2:
      // A random shift spreads the sizes. Unshifted, nearly all numbers would have 18 or 19
      // digits; shifted by 60, the result lies between -8 and 7.
      return static_cast<std::int64_t>(rng()) >> pick(64);
    case 3:
      return rng() >> pick(64);
    case 4: {
      // Random bits reach every size of double, including subnormal ones. Patterns for infinity
      // and NaN are drawn again, because they would be written as null. The other half of the
      // results are short decimals in steps of an eighth, from -125.0 to 124.875.
      double d;
      do {
        const std::uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      return pick(2) ? d : static_cast<double>(pick(2000) - 1000) / 8;
    }
    case 5:
      return text();
    case 6: {
      // Starting from json::array() matters when the loop runs zero times: a default json would be
      // null, not []. The same goes for the object below.
      json a = json::array();
      for (int i = pick(5); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      // A key drawn twice overwrites the earlier member, so the object can have fewer members than
      // were drawn, but never a duplicate.
      for (int i = pick(5); i > 0; --i) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(Json5, RandomDocumentsMatchTheJsonReaderAndRoundTrip) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 500; ++i) {
    const json value = random_value(rng, 0);
    // The compact and the indented text hold the same value, so both must lead to one canonical
    // form.
    for (const std::string& text : {value.dump(), value.dump(2)}) {
      const auto got = parse_json5(text);
      ASSERT_TRUE(got.ok()) << text << " -> " << got.error();
      EXPECT_EQ(*got, json::parse(text)) << text;
      const std::string canonical = write_canonical(*got);
      EXPECT_EQ(canonical, js_dump(value)) << text;
      // Writing must be stable: reading canonical text and writing it again may not change a byte.
      const auto again = parse_json5(canonical);
      ASSERT_TRUE(again.ok()) << canonical;
      EXPECT_EQ(write_canonical(*again), canonical);
    }
  }
}

// Writes value as JSON5 in a random style: keys shuffled, stale duplicates before the real
// member, unquoted and single-quoted keys, hex integers, comments and trailing commas.
void write_json5(std::mt19937_64& rng, const json& value, std::string& out) {
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Called only where a key or an array element is about to start, never inside a token. The line
  // comment must carry its own line break, or it would swallow whatever is written next.
  auto space = [&] {
    if (chance(10)) out += " /* c */ ";
    if (chance(5)) out += "// line\n";
    if (chance(20)) out += "\n  ";
  };
  auto key = [&](const std::string& k) {
    // Only keys made wholly of these characters can stand without quotes. A key with a 0 in it
    // counts as no identifier here, though JSON5 would allow a digit after the first character.
    const bool identifier =
        !k.empty() && k.find_first_not_of("abcdefghijklmnopqrstuvwxyzZ_$") == std::string::npos;
    if (identifier && chance(50)) {
      out += k;
    } else if (chance(30) && k.find_first_of("'\\") == std::string::npos) {
      // dump() gives the key escaped and in double quotes; the outer quotes are cut off and single
      // ones put in their place. The key a"b becomes 'a\"b', which reads back the same. A key with
      // a single quote is kept out because dump() leaves that character bare and it would end the
      // string early.
      out += '\'' + json(k).dump().substr(1, json(k).dump().size() - 2) + '\'';
    } else {
      out += json(k).dump();
    }
  };
  if (value.is_object()) {
    // items() yields the keys in sorted order, so without the shuffle the writers would never have
    // to sort. The pointers refer into value, which does not change while they are in use.
    std::vector<std::pair<std::string, const json*>> members;
    for (const auto& [k, v] : value.items()) members.emplace_back(k, &v);
    std::shuffle(members.begin(), members.end(), rng);
    out += '{';
    bool first = true;
    for (const auto& [k, v] : members) {
      // One member in five gets one or two earlier copies under the same name. The last copy wins,
      // so none of them may show in the output; one that did would be easy to spot by the word
      // stale. Each copy goes through key() again, so one name can occur both bare and quoted in
      // the same object.
      for (int stale = chance(20) ? 1 + static_cast<int>(rng() % 2) : 0; stale > 0; --stale) {
        if (!first) out += ',';
        first = false;
        key(k);
        out += ":[\"stale\",{b:1,a:2}]";
      }
      if (!first) out += ',';
      first = false;
      space();
      key(k);
      out += ':';
      write_json5(rng, *v, out);
    }
    // A trailing comma needs a member before it, since {,} is not valid JSON5. The array branch
    // keeps the same rule.
    if (!first && chance(30)) out += ',';
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      space();
      write_json5(rng, value[i], out);
    }
    if (!value.empty() && chance(30)) out += ',';
    out += ']';
  } else if (value.is_number_unsigned() && chance(30)) {
    // The longest text is 0x, 16 hex digits and the closing zero, 19 bytes in all. Only unsigned
    // values come here, so no sign has to be written.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(value.get<std::uint64_t>()));
    out += buf;
  } else {
    out += value.dump();
  }
}

TEST(Json5, RandomJson5DocumentsGiveTheCanonicalFormOfTheirValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    const json value = random_value(rng, 0);
    std::string text;
    write_json5(rng, value, text);
    const auto got = parse_json5(text);
    ASSERT_TRUE(got.ok()) << text << " -> " << got.error();
    // The expected text comes from the value as it was before write_json5, so neither the styling
    // nor the stale copies may leave a trace.
    EXPECT_EQ(write_canonical(*got), js_dump(value)) << text;
    const auto direct = json5_to_canonical(text);
    ASSERT_TRUE(direct.ok()) << text << " -> " << direct.error();
    EXPECT_EQ(*direct, js_dump(value)) << text;
  }
}

TEST(Json5, OnePassWriterSortsAndDeduplicatesNestedObjects) {
  // Keys are ordered by their decoded characters, not by how they are written. The third row shows
  // it: U+0001 sorts before the space, although its escaped form starts with a backslash, which
  // would come after both the space and the quote.
  const EquivalentCase cases[] = {
      {"{b: {d: 1, c: 2, d: 3}, a: [{z: 1, y: {q: 0, p: 1}}], b: {y: 1, x: 2}, c: 0}",
       R"({"a":[{"y":{"p":1,"q":0},"z":1}],"b":{"x":2,"y":1},"c":0})"},
      {"{a: 1, a: 2, a: 3}", R"({"a":3})"},
      {R"({'"': 1, '\\': 2, ' ': 3, '\u0001': 4, '': 5})",
       R"({"":5,"\u0001":4," ":3,"\"":1,"\\":2})"},
      {"[{b: 1, a: 2}, {d: 1, c: 2}]", R"([{"a":2,"b":1},{"c":2,"d":1}])"},
      {R"({b: 1, \u0061: 2, 'c\n': 3})", R"({"a":2,"b":1,"c\n":3})"},  // decoded keys
      {R"({'\u0062': {'\u0064': 1, c: 2}, a: {'\u0066': 1, e: 2}})",
       R"({"a":{"e":2,"f":1},"b":{"c":2,"d":1}})"},
  };
  for (const auto& c : cases) {
    const auto got = json5_to_canonical(c.json5);
    ASSERT_TRUE(got.ok()) << c.json5 << " -> " << got.error();
    EXPECT_EQ(*got, c.json) << c.json5;
    expect_one_pass_agrees(c.json5);
  }
}

// Decimal literals are copied when they provably print as written; every other one is printed
// from its double. Either way the text is nlohmann's.
TEST(Json5, NumbersAreWrittenAsTheJsonWriterWritesThem) {
  // The rows crowd around the points where the output form changes. 123456789012345.0 has 15
  // integer digits and prints as it stands, while 1234567890123456.0 has 16 and becomes
  // 1.234567890123456e15. At the small end 0.0001 stays and 0.00001 becomes 1e-5. Spare zeros go,
  // so 1.50 becomes 1.5, but one digit always stays after the point, as in 1200.0.
  const char* json_literals[] = {"1.0",
                                 "1.5",
                                 "1.50",
                                 "1.500",
                                 "-1.25",
                                 "0.5",
                                 "0.05",
                                 "0.0001",
                                 "0.00001",
                                 "0.10",
                                 "0.0",
                                 "-0.0",
                                 "0.000",
                                 "-0.000",
                                 "0",
                                 "-0",
                                 "7",
                                 "-7",
                                 "100.0",
                                 "1200.00",
                                 "1e5",
                                 "1E5",
                                 "1e-5",
                                 "0.1e1",
                                 "1.0e0",
                                 "-2.5E+3",
                                 "123456789012345.0",
                                 "123456789012345.5",
                                 "1234567890123456.0",
                                 "999999999999999.9",
                                 "99999999999999.99",
                                 "0.123456789012345",
                                 "0.0123456789012345",
                                 "0.30000000000000004",
                                 "0.3",
                                 "9007199254740993.0",
                                 "9223372036854775807",
                                 "9223372036854775808",
                                 "-9223372036854775808",
                                 "-9223372036854775809",
                                 "18446744073709551615",
                                 "18446744073709551616",
                                 "123456789012345678901234",
                                 "1e-400",
                                 "5e-324",
                                 "2.2250738585072014e-308",
                                 "1.7976931348623157e308",
                                 "4.35",
                                 "2.675",
                                 "1.005",
                                 "0.1",
                                 "0.2",
                                 "1234.57",
                                 "9999.99"};
  for (const char* literal : json_literals) {
    const std::string text = std::string("[") + literal + "]";
    const auto direct = json5_to_canonical(text);
    ASSERT_TRUE(direct.ok()) << literal << " -> " << direct.error();
    const json parsed = json::parse(text);
    EXPECT_EQ(*direct, js_dump(parsed)) << literal;
    expect_one_pass_agrees(text);
  }
  // json::parse would reject each of these arrays, for a plus sign, a bare point, hex, a word or a
  // number out of range, so the expected text is spelled out. An integer zero loses its minus, as
  // -0x0 shows, whereas the double -0.0 keeps it.
  const EquivalentCase json5_only[] = {
      {"[+1.5, +1.0, +0.0, +7, +0]", "[1.5,1.0,0.0,7,0]"},
      {"[.5, 5., -.5, -5., 0.5e1, .5e-1]", "[0.5,5.0,-0.5,-5.0,5.0,0.05]"},
      {"[0x10, -0x10, 0x0, -0x0]", "[16,-16,0,0]"},
      {"[Infinity, -Infinity, NaN, 1.5]", "[null,null,null,1.5]"},
      {"[1E400, -1E400, 1.5e999]", "[null,null,null]"},  // beyond the double range
  };
  for (const auto& c : json5_only) {
    const auto direct = json5_to_canonical(c.json5);
    ASSERT_TRUE(direct.ok()) << c.json5 << " -> " << direct.error();
    EXPECT_EQ(*direct, c.json) << c.json5;
    expect_one_pass_agrees(c.json5);
  }
}

// Many random decimals of up to 17 significant digits, with leading and trailing zeros, around
// where the writer switches between layouts. Among 15-digit ones about one in a thousand lies so
// near a rounding boundary that the writer prints other digits.
TEST(Json5, RandomDecimalsAreWrittenAsTheJsonWriterWritesThem) {
  std::mt19937_64 rng(31337);
  auto digits = [&](std::size_t n) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  std::string text = "[";
  for (int i = 0; i < 40000; ++i) {
    std::string integer;
    std::string fraction;
    // Odd rounds have exactly 15 significant digits, the first not zero, with the point at a
    // random place. From 123456789012345, point 3 gives 123.456789012345, and point 0 with two
    // extra zeros gives 0.00123456789012345. As point is at most 14, the fraction is never empty.
    if (i % 2) {
      const std::string all = std::to_string(1 + rng() % 9) + digits(14);
      const std::size_t point = rng() % 15;
      integer = point == 0 ? "0" : all.substr(0, point);
      fraction = (point == 0 ? std::string(rng() % 4, '0') : "") + all.substr(point);
    } else {
      // The integer part is a lone 0 or starts with 1 to 9, because a leading zero as in 01 is an
      // error. Zeros are put at both ends of the fraction to try small values and digits that must
      // be dropped.
      integer = rng() % 3 == 0 ? "0" : std::to_string(1 + rng() % 9) + digits(rng() % 17);
      fraction = std::string(rng() % 5, '0') + digits(1 + rng() % 16);
      if (rng() % 4 == 0) fraction += std::string(1 + rng() % 3, '0');
    }
    if (i) text += ',';
    if (rng() % 2) text += '-';
    text += integer + "." + fraction;
  }
  text += "]";
  const auto direct = json5_to_canonical(text);
  ASSERT_TRUE(direct.ok()) << direct.error();
  const json parsed = json::parse(text);
  ASSERT_EQ(*direct, js_dump(parsed));
  // the same one by one, to name the literal that differs
  if (*direct != js_dump(parsed)) {
    for (const auto& v : parsed) EXPECT_EQ(*json5_to_canonical(v.dump()), js_dump(v));
  }
}

// Objects with many keys, repeated keys, keys that share a beginning and one large member.
TEST(Json5, OnePassWriterSortsLargeObjects) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> members;
    for (int i = 0; i < 40; ++i) {
      // Four letters, three lengths and an optional escaped zero character make at most 24
      // different names, so 40 members are certain to repeat some. The zero character belongs to
      // the key: a followed by it is another key than a, and sorts between a and aa.
      std::string key = std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4));
      if (rng() % 5 == 0) key += "\\u0000";
      std::string value = std::to_string(i);
      // This member shrinks when written, since the 300 spaces go and the 200 letters stay. The
      // other values are just the member's index, so the output shows which of the repeated keys
      // won.
      if (i == 17) value = "[" + std::string(300, ' ') + "\"" + std::string(200, 'x') + "\"]";
      members.push_back("\"" + key + "\":" + value);
    }
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
    text += "}";
    const auto direct = json5_to_canonical(text);
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(*direct, js_dump(json::parse(text))) << text;
  }
}

// A text in canonical form already is checked and handed back as it is; any other is converted.
TEST(Json5, CanonicalTextIsHandedBackAsItIs) {
  const std::string canonical(R"({"a":[1,2.5,"x\n",true,null],"b":{"c":{}}})");
  const auto same = json5_to_canonical(canonical);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(*same, canonical);
  // This text departs from the canonical form in several ways at once: bare keys out of order, a
  // spare zero, a comment and spaces.
  const auto converted = json5_to_canonical("{b: 1, a: 2.50, // x\n}");
  ASSERT_TRUE(converted.ok()) << converted.error();
  EXPECT_EQ(*converted, R"({"a":2.5,"b":1})");
  EXPECT_FALSE(json5_to_canonical("{a: }").ok());
}

// JSON escapes come out in the writer's forms, whichever form they came in.
TEST(Json5, EscapesAreWrittenInTheWritersForms) {
  const std::string text =
      R"(["\/", "\u00e9", "\u001F", "\u001f", "\b", "\u0008", "\ud83d\ude00", "\u0022", "\u005C",)"
      R"( "a\"b\\c\n", 'x\u0041y', "caf\u00E9 \u2028"])";
  const auto got = json5_to_canonical(text);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got,
            "[\"/\",\"\xC3\xA9\",\"\\u001f\",\"\\u001f\",\"\\b\",\"\\b\",\"\xF0\x9F\x98\x80\","
            "\"\\\"\",\"\\\\\",\"a\\\"b\\\\c\\n\",\"xAy\",\"caf\xC3\xA9 \xE2\x80\xA8\"]");
  expect_one_pass_agrees(text);
}

// Documents that leave the common forms somewhere in the middle, or fail late: the result and the
// error are the full reader's.
TEST(Json5, UncommonFormsAnywhereGiveTheFullReadersResult) {
  // The head leaves its object open, and each tail either closes it or breaks it. With b before a
  // and a key without quotes, no combination is canonical from the start, so the output has to be
  // built and, on errors, given up after much of the text has been read.
  const std::string head = R"({"b": [1, 2.5, "x", true, null, {"y": 1, "x": 2}], a: 'q', )";
  const char* tails[] = {
      R"(c: "tab\t"})",
      R"(c: 'say "hi"'})",
      R"(c: 0x1F})",
      R"(c: Infinity})",
      R"(c: +1})",
      R"(c: .5})",
      R"(c: 1e400})",
      R"(\u0063: 1})",
      "c\xC3\xA9: 1}",
      "c: 1\xC2\xA0}",
      "c: 1\v}",
      "c: 1 // end\xE2\x80\xA8}",
      "c: -0}",
      "c: 1 /* open}",
      "c: 1,,}",
      "c: 01}",
      "c: 1} x",
      "c: \"a\nb\"}",
      "c: [1, 2,]} // x",
      "c: -9223372036854775809}",
      "c: 5.}",
      "c: 1 /",
      "c: \"\\u00e9\"}",
      "c: 'a\\'b'}",
      "c: - 1}",
      "c: [1 2]}",
      "c: \"\\ud83d\"}",
      "c: \"\\udc00\"}",
      "c: \"\\u00zz\"}",
      "c: \"\\x41\"}",
      "\"k\xC3\xA9\": 1}",
      "c: 'caf\xC3\xA9'}",
      "c: \"\xC3\"}",
      "c: \"\xED\xA0\x80\"}",
      "c: 1 /* \xC3\xA9 */}",
      "c: 1 /* \xFF */}",
      "c: 1 // \xFF\n}",
      "c: [1 , ] , }",
      "c: {x: 1 , }}",
      "c: [1,\n]}",
  };
  // Only agreement is checked, so the list need not say which tails are valid: c: .5} must succeed
  // in both and c: 01} must fail in both with the same message.
  for (const char* tail : tails) expect_one_pass_agrees(head + tail);
}

// Damaged documents: both readers must agree on every text, and what they accept is JSON.
TEST(Json5, MutatedDocumentsNeverCrashAndBothReadersAgree) {
  std::mt19937_64 rng(99);
  // Characters of several bytes are broken up here as well, so one edit can leave a lone lead or
  // continuation byte in the text.
  const std::string alphabet = "{}[],:'\"\\/*\n\r 0x.e+-aIN\xC3\xA9\xE2\x80\xA8u";
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    write_json5(rng, random_value(rng, 0), text);
    // An erase can use up the last character, and rng() % 0 is undefined, so the loop also stops
    // on an empty text.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text[at] = c;
      }
    }
    expect_one_pass_agrees(text);
    const auto direct = json5_to_canonical(text);
    if (direct.ok()) {
      // What was accepted must be strict JSON, or json::parse throws, and it must be canonical
      // already, or dumping it again would give other text.
      EXPECT_EQ(js_dump(json::parse(*direct)), *direct) << text;
    }
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(Json5, RejectsBadInputSayingWhatAndWhere) {
  // Columns count characters, so the x in the row with \xC3\xA9 is at column 7 though it is the
  // eighth byte. \r\n is one line break, and U+2028 is one too. An unterminated string or comment
  // and a bad number are reported where they start: 1.2.3 gives column 1, not the second point. A
  // bad escape is reported at its backslash.
  const ErrorCase cases[] = {
      {"", "line 1, column 1: unexpected end of input"},
      {"  // only a comment\n", "line 2, column 1: unexpected end of input"},
      {"{a: 1,, b: 2}", "line 1, column 7: unexpected ',', expected a property name"},
      {"{\n  a: 1\n  b: 2\n}", "line 3, column 3: unexpected 'b', expected ',' or '}'"},
      {"[\r\n1\r\n2]", "line 3, column 1: unexpected '2', expected ',' or ']'"},
      {"[1\xE2\x80\xA8 x]", "line 2, column 2: unexpected 'x', expected ',' or ']'"},
      {"[1, 2", "line 1, column 6: unexpected end of input, expected ',' or ']'"},
      {"{a 1}", "line 1, column 4: unexpected '1', expected ':' after the property name"},
      {"{1a: 2}", "line 1, column 2: unexpected '1', expected a property name"},
      {"{a-b: 2}", "line 1, column 3: unexpected '-', expected ':' after the property name"},
      {"[1] x", "line 1, column 5: unexpected 'x' after the value"},
      {"1 2", "line 1, column 3: unexpected '2' after the value"},
      {"[,]", "line 1, column 2: unexpected ',', expected a value"},
      {"{\"\xC3\xA9\": x}", "line 1, column 7: unexpected word 'x'"},
      {"tru", "line 1, column 1: unexpected word 'tru'"},
      {"undefined", "line 1, column 1: unexpected word 'undefined'"},
      {"'abc", "line 1, column 1: unterminated string"},
      {"\"a\nb\"", "line 1, column 3: line break in string (escape it or use \\n)"},
      {"/* open", "line 1, column 1: unterminated comment"},
      {"[1 /", "line 1, column 4: unexpected '/', expected ',' or ']'"},
      {"01", "line 1, column 1: invalid number: leading zero"},
      {"-", "line 1, column 1: invalid number"},
      {"+", "line 1, column 1: invalid number"},
      {".", "line 1, column 1: invalid number"},
      {"1.2.3", "line 1, column 1: invalid number"},
      {"1e", "line 1, column 1: invalid number: no digits in the exponent"},
      {"0x", "line 1, column 1: invalid number: no digits after 0x"},
      {"0x1g", "line 1, column 1: invalid number"},
      {"12abc", "line 1, column 1: invalid number"},
      {"-Infinit", "line 1, column 1: invalid number"},
      {"NaNa", "line 1, column 1: unexpected word 'NaNa'"},
      {R"(["\1"])", R"(line 1, column 3: invalid escape sequence: \1)"},
      {R"("\01")", R"(line 1, column 2: invalid escape sequence: \0 before a digit)"},
      {R"("\x4")", R"(line 1, column 2: invalid escape sequence: \x needs two hex digits)"},
      {R"("\u12")", R"(line 1, column 2: invalid escape sequence: \u needs four hex digits)"},
      {R"("\uD800")",
       R"(line 1, column 2: high surrogate in \u escape without a low surrogate after it)"},
      {R"("\uD800\u0041")",
       R"(line 1, column 2: high surrogate in \u escape without a low surrogate after it)"},
      {R"("\uDC00")", R"(line 1, column 2: lone low surrogate in \u escape)"},
      {R"({\u0031a: 1})", "line 1, column 2: escaped character not allowed in property name"},
      {R"({a\x41: 1})", "line 1, column 3: invalid escape sequence in property name"},
      {"\xFF", "line 1, column 1: invalid UTF-8 byte"},
      {"\"\xC3\xA9\xC3\"", "line 1, column 3: invalid UTF-8 byte"},
      {"[1]\n\"\xED\xA0\x80\"", "line 2, column 2: invalid UTF-8 byte"},
      {"\x01", "line 1, column 1: unexpected character U+0001, expected a value"},
      {"\xE2\x82\xAC", "line 1, column 1: unexpected character U+20AC, expected a value"},
  };
  for (const auto& c : cases) {
    const auto got = parse_json5(c.text);
    ASSERT_FALSE(got.ok()) << testing::PrintToString(c.text);
    EXPECT_EQ(got.error(), c.message) << testing::PrintToString(c.text);
    expect_one_pass_agrees(c.text);
  }
}

TEST(Json5, LimitsNestingWithoutExhaustingTheStack) {
  const std::size_t limit = kMaxJson5Depth;
  const std::string at_limit = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(parse_json5(at_limit).ok());

  const std::string over = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  const auto too_deep = parse_json5(over);
  ASSERT_FALSE(too_deep.ok());
  // The position is that of the first bracket too many: with the limit at n, n brackets are
  // accepted and the one at column n + 1 is refused.
  EXPECT_EQ(too_deep.error(), "line 1, column " + std::to_string(limit + 1) +
                                  ": nesting deeper than " + std::to_string(limit) + " levels");

  // These texts are never closed, so they must fail whatever the limit is. What counts is that the
  // reader returns an error at such depth instead of running out of stack.
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{a:";
  EXPECT_FALSE(parse_json5(objects).ok());
  EXPECT_FALSE(parse_json5(std::string(1000000, '[')).ok());
  expect_one_pass_agrees(at_limit);
  expect_one_pass_agrees(over);
  expect_one_pass_agrees(objects);
}

TEST(Canonical, WritesWhatTheJsonWriterWrites) {
  // Keys sort by bytes: the empty key first, capitals before small letters, and ab before
  // a\xC3\xA9, because \xC3 is greater than b. In strings U+007F stays as it is, while the control
  // characters below the space are escaped.
  const EquivalentCase cases[] = {
      {"{b: 1, a: [1, 2], B: {}, '': [], ab: 0, 'a\xC3\xA9': 1}",
       "{\"\":[],\"B\":{},\"a\":[1,2],\"ab\":0,\"a\xC3\xA9\":1,\"b\":1}"},
      {"[1.0, 1, -0.0, 1.5, 0.1, 1e14, 1e15, 1e20, 1e-5, 0.0001, 123456789012345678, 1.5e300, "
       "-2.5e-300, 5e-324]",
       "[1.0,1,-0.0,1.5,0.1,100000000000000.0,1e15,1e20,1e-5,0.0001,123456789012345678,1.5e300,"
       "-2.5e-300,5e-324]"},
      {R"('\u0001\u001f\u007f"\\/\b\f\n\r\t')", "\"\\u0001\\u001f\x7f\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"'\xC3\xA9\xF0\x9F\x98\x80'", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"[true, false, null]", "[true,false,null]"},
  };
  for (const auto& c : cases) {
    const auto got = parse_json5(c.json5);
    ASSERT_TRUE(got.ok()) << c.json5 << " -> " << got.error();
    EXPECT_EQ(write_canonical(*got), c.json) << c.json5;
    // Holding js_dump to the same literal text checks the reference itself, which many of the
    // tests above rely on.
    EXPECT_EQ(js_dump(*got), c.json) << c.json5;
  }
  // append_canonical adds to what the string already holds and must leave the prefix alone.
  std::string out = "prefix:";
  append_canonical(out, json{{"k", 1}});
  EXPECT_EQ(out, R"(prefix:{"k":1})");
}

TEST(Canonical, ReplacesInvalidUtf8LikeTheJsonWriterInsteadOfThrowing) {
  // These values are built directly because parse_json5 refuses invalid UTF-8. They cover a stray
  // byte, a sequence cut off at the end and one cut off in the middle, an encoded surrogate, a bad
  // byte in a key, and binary data, which JSON text cannot hold as such.
  const json values[] = {json("a\xFF"
                              "b"),
                         json("\xC3"), json("\xE2\x82x\xED\xA0\x80"), json{{"k\x80", "v"}},
                         json::binary({1, 2, 3})};
  for (const auto& v : values) {
    std::string got;
    EXPECT_NO_THROW(got = write_canonical(v));
    // js_dump cannot be the reference here, as plain dump() throws on these strings. The arguments
    // ask for compact text without ASCII escaping, with U+FFFD in place of bad bytes.
    EXPECT_EQ(got, v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  EXPECT_EQ(write_canonical(json("a\xFF"
                                 "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Canonical, WritesDeeplyNestedValuesWithoutRecursion) {
  const std::size_t depth = 100000;
  json value = json::array();
  // The value starts as one level, so depth - 1 wraps are needed: depth 3 would give [[[]]].
  // Moving the inner array out and back avoids copying the whole nest at each step.
  for (std::size_t i = 1; i < depth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  // The expected text is put together from brackets because nlohmann's dump() recurses once per
  // level and could exhaust the stack at this depth.
  EXPECT_EQ(write_canonical(value), std::string(depth, '[') + std::string(depth, ']'));
}

}  // namespace
}  // namespace respondo::json
