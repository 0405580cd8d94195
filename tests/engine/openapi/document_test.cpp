// Reading descriptions: YAML scalars typed as YAML 1.2 types them, hostile documents refused
// with their place, answers and generated values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/openapi/answer.hpp"
#include "engine/openapi/document.hpp"

namespace respondo::openapi {
namespace {

using nlohmann::json;

// Types show in the JSON value: 18446744073709551615 is the largest unsigned 64-bit number and
// stays an integer, while the thirty digits of "long" fit no integer type and become floating
// point. Quotes or a !!str tag keep digits a string.
TEST(OpenApiDocument, YamlScalarsAreTypedLikeJson) {
  auto doc = parse_document("t.yaml", R"(
int: 42
negative: -7
big: 18446744073709551615
float: 1.5e3
quoted: "42"
single: '1.0'
yes: yes
bool: true
nothing: ~
empty:
200: key
tag: !!str 12
long: 123456789012345678901234567890
)");
  ASSERT_TRUE(doc) << doc.error();
  const json& v = doc->value;
  EXPECT_EQ(v["int"], 42);
  EXPECT_EQ(v["negative"], -7);
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_EQ(v["float"], 1500.0);
  EXPECT_EQ(v["quoted"], "42");
  EXPECT_EQ(v["single"], "1.0");
  EXPECT_EQ(v["yes"], "yes") << "YAML 1.2: yes is a string";
  EXPECT_EQ(v["bool"], true);
  EXPECT_TRUE(v["nothing"].is_null());
  EXPECT_TRUE(v["empty"].is_null());
  EXPECT_EQ(v["200"], "key") << "keys are strings";
  EXPECT_EQ(v["tag"], "12");
  EXPECT_TRUE(v["long"].is_number_float());
}

TEST(OpenApiDocument, FaultsSayWhere) {
  // Only the start of each message is compared, leaving the parser's own wording free. The place
  // is line:column, counted from 1: the unclosed "[" is noticed at the end of the input, 2:1. The
  // number out of range is reported without a place.
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"a: [1, 2\n", "t.yaml:2:1: invalid YAML: "},
      {"a:\n  b: 1\n c: 2\n", "t.yaml:3:2: invalid YAML: "},
      {"{\"a\": 1,\n\"b\": }", "t.yaml:2:6: invalid JSON: "},
      {"? [1, 2]\n: x\n", "t.yaml:1:3: a key must be a plain value"},
      {std::string(300, '[') + std::string(300, ']'), "t.yaml:1:"},
      {"{\"a\": 1e99999}", "t.yaml: invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto doc = parse_document("t.yaml", c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(doc.error().starts_with(c.error_start)) << doc.error();
  }
}

// Each level lists the one before it ten times, so a0 has 10 scalars, a1 has 100 and a8 would have
// 10^9 when expanded, from a text of nine short lines. The limit must therefore count nodes as
// aliases are expanded, not the size of the text.
TEST(OpenApiDocument, AliasesThatMultiplyAreRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  auto doc = parse_document("t.yaml", text);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("too many nodes"), std::string::npos) << doc.error();
}

// Gives each test a directory of its own, named after the process and the test so that tests run
// in parallel do not share api.yaml.
class Described : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("openapi-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns null after a failed load, with the failure already recorded. ASSERT_TRUE cannot be
  // used in a function that returns a value, so callers must check the pointer before using it.
  std::shared_ptr<Description> load(const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(dir_ / "api.yaml") << text;
    auto d = load_description((dir_ / "api.yaml").string(), "api.yaml");
    EXPECT_TRUE(d) << d.error();
    return d ? *d : nullptr;
  }

  std::filesystem::path dir_;
};

// In /r the range comes before the exact code, and in /m text/html comes before the JSON type, so
// taking whichever is listed first would give the wrong answer in both.
constexpr const char* media_api = R"(openapi: 3.1.0
info: {title: t, version: "1"}
paths:
  /r:
    get:
      responses:
        "2XX": {description: range}
        "204": {description: exact}
  /m:
    get:
      responses:
        default:
          description: any
          content:
            text/html: {example: "<p>hi</p>"}
            application/vnd.api+json: {example: {a: 1}}
            text/plain: {example: hi}
)";

TEST_F(Described, ResponseAndMediaTypeChoice) {
  auto d = load(media_api);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->operations.size(), 2u);
  // The operations are found by path, so the test does not depend on their order in the list.
  const Operation& r = d->operations[0].path == "/r" ? d->operations[0] : d->operations[1];
  const Operation& m = d->operations[0].path == "/m" ? d->operations[0] : d->operations[1];
  EXPECT_EQ(choose_answer(*d, r, {}).status, 204u) << "an exact code before a range";
  EXPECT_EQ(choose_answer(*d, m, {}).status, 200u) << "default alone answers 200";
  // With no Accept value, or one that matches everything, the JSON type wins over the earlier
  // text/html. A higher q beats the listed order, and image/png, which nothing offers, falls back
  // to the JSON type instead of failing.
  struct Case {
    const char* accept;
    const char* type;
  } cases[] = {
      {"", "application/vnd.api+json"},
      {"*/*", "application/vnd.api+json"},
      {"text/*", "text/html"},
      {"text/plain;q=0.9, text/html;q=0.1", "text/plain"},
      {"text/html;q=0, text/*", "text/html"},
      {"image/png", "application/vnd.api+json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_answer(*d, m, {c.accept, "", 0}).content_type, c.type) << c.accept;
  }
  // A string example for text/plain is sent as it is, without JSON quotes, while the JSON type
  // gets the example serialized.
  EXPECT_EQ(choose_answer(*d, m, {"text/plain", "", 0}).body, "hi");
  EXPECT_EQ(choose_answer(*d, m, {"", "", 0}).body, R"({"a":1})");
  // The second field asks for a status by code; 503 is not listed, but the default response covers
  // it.
  EXPECT_EQ(choose_answer(*d, m, {"", "code=503", 0}).status, 503u);
}

TEST_F(Described, GeneratedValuesKeepToTheirSchemaAndFollowTheSeed) {
  // Tree refers to itself through children, which is not required and may be empty, so a finite
  // value exists. The bounds on id leave just 10, 15 and 20.
  auto d = load(R"(openapi: 3.1.0
info: {title: t, version: "1"}
paths: {}
components:
  schemas:
    Tree:
      type: object
      required: [id, when, mail, site, code]
      properties:
        id: {type: integer, minimum: 10, maximum: 20, multipleOf: 5}
        ratio: {type: number, exclusiveMinimum: 0, maximum: 1}
        name: {type: [string, "null"], minLength: 3, maxLength: 5}
        when: {type: string, format: date}
        mail: {type: string, format: email}
        site: {type: string, format: uri}
        code: {const: X}
        kind: {enum: [a, b, c]}
        children: {type: array, maxItems: 2, items: {$ref: "#/components/schemas/Tree"}}
        both: {allOf: [{type: object, properties: {a: {type: boolean}}}, {properties: {b: {type: integer}}}]}
)");
  ASSERT_TRUE(d);
  const json& tree = d->doc["components"]["schemas"]["Tree"];
  std::set<std::string> seen;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    const json value = generate_value(*d, tree, seed);
    // The same seed must give the same value again.
    EXPECT_EQ(value, generate_value(*d, tree, seed));
    const auto failures = d->validator->validate(tree, value);
    // The streamed text is evaluated only when the assertion fails, so failures[0] exists whenever
    // it is read.
    ASSERT_TRUE(failures.empty()) << value.dump().substr(0, 300) << ": " << failures[0].pointer
                                  << " " << failures[0].message;
    // Neither property is required, so validation alone would not notice if the generator used
    // just one branch of allOf.
    EXPECT_TRUE(value["both"].contains("a") && value["both"].contains("b"));
    seen.insert(value.dump());
  }
  // Some seeds may give equal values; at least 11 of the 20 must differ.
  EXPECT_GT(seen.size(), 10u) << "other seeds, other values";
}

TEST_F(Described, ReadOnlyPropertiesNeedNotBeSent) {
  auto d = load(R"(openapi: 3.0.3
info: {title: t, version: "1"}
paths: {}
components:
  schemas:
    Pet:
      type: object
      required: [id, name, secret]
      properties:
        id: {type: integer, readOnly: true}
        name: {type: string}
        secret: {type: string, writeOnly: true}
)");
  ASSERT_TRUE(d);
  const json& pet = d->doc["components"]["schemas"]["Pet"];
  using jsonschema::Direction;
  // The required id is missing, which is accepted because a readOnly property is not expected in a
  // request.
  EXPECT_EQ(
      d->validator->validate(pet, json{{"name", "a"}, {"secret", "s"}}, "", Direction::request)
          .size(),
      0u);
  // The other way round: secret is writeOnly, so a response may leave it out.
  EXPECT_EQ(
      d->validator->validate(pet, json{{"name", "a"}, {"id", 1}}, "", Direction::response).size(),
      0u);
  // Without a direction neither exemption applies, and the missing id and secret count as two
  // failures.
  EXPECT_EQ(d->validator->validate(pet, json{{"name", "a"}}, "", Direction::any).size(), 2u);
}

}  // namespace
}  // namespace respondo::openapi
