/*
 * Checks how a value inside a JSON request body selects the data file of a rule. The dotted path
 * walk finds a value, pattern_value_text turns it into the text that is compared, and
 * apply_body_patterns joins the two and replaces the rule's src on a match. The tables follow the
 * same order, so a failure in the last group is best traced from the earlier ones.
 */
#include "engine/core/sources/body_patterns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace respondo {
namespace {

using nlohmann::json;

// An empty optional means that the walk found nothing. It differs from json(nullptr), which means
// that a JSON null was found.
struct PathCase {
  const char* jsonpath;
  std::optional<json> expected;
};

TEST(BodyPatterns, JsonValueByPathFollowsObjectsAndArrays) {
  const json body = json::parse(R"({"user": {"id": 7, "tags": ["a", "b"]}, "ok": true,
                                   "n": null, "": {"x": "empty key"}, "a.b": 1})");
  // An array step is decimal digits with at most one leading plus, and leading zeros are allowed:
  // "01" is element 1. A number or string met early ends the walk and is itself the result, so
  // "user.id.x" gives 7. A boolean or null counts as a result just at the last step. Object keys
  // are matched exactly, including case.
  const PathCase cases[] = {
      {"user.id", json(7)},
      {"user.tags.1", json("b")},
      {"user.tags.+0", json("a")},
      {"user.tags.01", json("b")},
      {"user.tags.2", std::nullopt},
      {"user.tags.-1", std::nullopt},
      {"user.tags.+", std::nullopt},
      {"user.tags.++0", std::nullopt},
      {"user.tags. 1", std::nullopt},
      {"user.tags.", std::nullopt},
      {"user.tags.18446744073709551615", std::nullopt},  // an index, but out of range
      {"user.tags.18446744073709551616", std::nullopt},  // no index: beyond 64 bits
      {"user.id.x", json(7)},                            // a number ends the walk
      {"user.tags.0.more.steps", json("a")},
      {"ok.x", std::nullopt},  // a boolean before the end gives nothing
      {"n.x", std::nullopt},
      {"ok", json(true)},  // after the last step, whatever kind
      {"n", json(nullptr)},
      {"user", body["user"]},
      {"missing", std::nullopt},
      {"User.id", std::nullopt},
      {".x", json("empty key")},  // an empty step is the key ""
      {"", body[""]},
      {"a.b", std::nullopt},  // no escape for a dot inside a key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_by_path(body, c.jsonpath), c.expected) << c.jsonpath;
    // The pointer variant must agree with the copying one: null exactly where no value is
    // expected.
    const json* found = find_json_value_by_path(body, c.jsonpath);
    EXPECT_EQ(found != nullptr, c.expected.has_value()) << c.jsonpath;
  }
  // The root is already a number, so the walk ends before its first step and the path has no
  // effect.
  EXPECT_EQ(json_value_by_path(json(5), "any.path"), json(5));
  // The root may be an array too: step 1 selects [3], then step 0 selects 3.
  EXPECT_EQ(json_value_by_path(json::parse(R"([[1, 2], [3]])"), "1.0"), json(3));
}

TEST(BodyPatterns, PatternValueTextIsTheWrittenNumberOrTheStringContent) {
  // Numbers are printed from their parsed value, not from the source text: 1.50 becomes 1.5, while
  // 1.0 keeps its fraction and stays apart from 1. Small values switch to exponent form, as
  // 0.00001 gives 1e-5. Strings give their content without quotes or escapes. Infinity, booleans,
  // null and containers have no text and so can't match a pattern.
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json::parse("42"), "42"},
      {json::parse("-7"), "-7"},
      {json::parse("18446744073709551615"), "18446744073709551615"},
      {json::parse("1.5"), "1.5"},
      {json::parse("1.50"), "1.5"},
      {json::parse("1.0"), "1.0"},
      {json::parse("1e20"), "1e20"},
      {json::parse("1e21"), "1e21"},
      {json::parse("1.5e-7"), "1.5e-7"},
      {json::parse("0.00001"), "1e-5"},
      {json::parse("0.1"), "0.1"},
      {json::parse("-0.0"), "-0.0"},
      {json("a \"quoted\" text"), "a \"quoted\" text"},
      {json(""), ""},
      {json(std::numeric_limits<double>::infinity()), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object({{"a", 1}}), std::nullopt},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(pattern_value_text(value), text) << value.dump();
  }
}

// Nested as URL path, then jsonpath, then an ordered list of value and data file. The cases
// include pairs that differ just in spelling, such as 1 and 1.0, because matching compares text
// and not numeric value.
PatternMap login_patterns() {
  return {{"/login",
           {{"user.name", {{"admin", "data/admin.json"}, {"root", "data/root.json"}}},
            {"user.id",
             {{"1", "data/one.json"},
              {"1.0", "data/one-float.json"},
              {"1.50", "data/one-fifty.json"},
              {"7", "data/seven.json"}}},
            {"flags.on", {{"true", "data/true.json"}, {"null", "data/null.json"}}},
            {"items.+0", {{"first", "data/first.json"}}},
            {"items.01", {{"second", "data/second.json"}}}}}};
}

struct ApplyCase {
  const char* uri_path;
  const char* body;
  std::optional<std::string> src;  // the rule's src afterwards
};

TEST(BodyPatterns, ApplyBodyPatternsReplacesSrcOnlyOnAMatch) {
  const PatternMap patterns = login_patterns();
  // A jsonpath without a match does not end the search: with name "guest" and id 7, the id still
  // selects seven.json. Because a string ends the walk, the body "admin" on its own matches
  // user.name. The case "1.50" can be reached by a string but not by a number, since the number
  // prints as 1.5.
  const ApplyCase cases[] = {
      {"/login", R"({"user": {"name": "admin"}})", "data/admin.json"},
      {"/login", R"({"user": {"name": "root"}})", "data/root.json"},
      {"/login", R"({"user": {"name": "guest"}})", std::nullopt},
      {"/login", R"({"user": {"name": "Admin"}})", std::nullopt},
      {"/login", R"({"user": {"id": 7}})", "data/seven.json"},    // number against =7
      {"/login", R"({"user": {"id": "7"}})", "data/seven.json"},  // string against =7
      {"/login", R"({"user": {"id": 1}})", "data/one.json"},
      {"/login", R"({"user": {"id": 1.0}})", "data/one-float.json"},  // prints as 1.0
      {"/login", R"({"user": {"id": 1.50}})", std::nullopt},          // prints as 1.5
      {"/login", R"({"user": {"id": "1.50"}})", "data/one-fifty.json"},
      {"/login", R"({"flags": {"on": true}})", std::nullopt},  // booleans never match
      {"/login", R"({"flags": {"on": null}})", std::nullopt},
      {"/login", R"({"flags": {"on": "true"}})", "data/true.json"},
      {"/login", R"({"user": {"name": ["admin"]}})", std::nullopt},
      {"/login", R"({"items": ["first", "y"]})", "data/first.json"},
      {"/login", R"({"items": ["x", "second"]})", "data/second.json"},
      {"/login", R"({"user": {"name": "guest", "id": 7}})", "data/seven.json"},
      {"/login", R"({"user": "admin"})", "data/admin.json"},  // a string ends the walk
      {"/login", R"("admin")", "data/admin.json"},
      {"/login/", R"({"user": {"name": "admin"}})", std::nullopt},  // exact URL path only
      {"/other", R"({"user": {"name": "admin"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    PathConfig rule;
    // Present to show that a match sets src and leaves text as it was.
    rule.text = "fallback";
    apply_body_patterns(rule, c.uri_path, json::parse(c.body), patterns);
    EXPECT_EQ(rule.src, c.src) << c.uri_path << " " << c.body;
    EXPECT_EQ(rule.text, "fallback");
  }
}

TEST(BodyPatterns, ApplyBodyPatternsKeepsTheRulesOwnSrcWithoutAMatch) {
  const PatternMap patterns = login_patterns();
  PathConfig rule;
  rule.src = "data/login.json";
  rule.code = 201;
  // The same rule goes through both calls. "guest" matches no case and leaves the configured file,
  // then "admin" replaces src while the status code stays 201.
  apply_body_patterns(rule, "/login", json::parse(R"({"user": {"name": "guest"}})"), patterns);
  EXPECT_EQ(rule.src, "data/login.json");
  apply_body_patterns(rule, "/login", json::parse(R"({"user": {"name": "admin"}})"), patterns);
  EXPECT_EQ(rule.src, "data/admin.json");
  EXPECT_EQ(rule.code, 201);

  PathConfig untouched;
  // An empty pattern map has no entry for the URL path, so the rule is left as it is.
  apply_body_patterns(untouched, "/login", json::parse(R"({"user": {"name": "admin"}})"), {});
  EXPECT_EQ(untouched.src, std::nullopt);
}

TEST(BodyPatterns, TheFirstMatchingCaseOfAJsonpathDecides) {
  // Case values of one jsonpath are distinct in a loaded config; if two were equal, the first
  // in order must still decide.
  const PatternMap patterns = {
      {"/p", {{"k", {{"x", "data/a.json"}, {"v", "data/first.json"}, {"v", "data/second.json"}}}}}};
  PathConfig rule;
  apply_body_patterns(rule, "/p", json::parse(R"({"k": "v"})"), patterns);
  EXPECT_EQ(rule.src, "data/first.json");
}

}  // namespace
}  // namespace respondo
