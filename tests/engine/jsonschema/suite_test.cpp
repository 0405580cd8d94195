// The validator against the cases of the JSON-Schema-Test-Suite (its npm package holds the
// draft 3 and draft 4 cases; draft 4 is what OpenAPI 3.0's schemas are built on), for the
// keywords API descriptions use, and against cases of our own for the later keywords.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/jsonschema/validator.hpp"

namespace respondo::jsonschema {
namespace {

using nlohmann::json;

const std::filesystem::path suite_dir =
    std::filesystem::path(RESPONDO_SOURCE_DIR) / "node_modules/json-schema-test-suite/tests/draft4";

// The files of the keywords this validator implements.
const char* const keyword_files[] = {
    "additionalItems",
    "additionalProperties",
    "allOf",
    "anyOf",
    "default",
    "definitions",
    "enum",
    "items",
    "maxItems",
    "maxLength",
    "maxProperties",
    "maximum",
    "minItems",
    "minLength",
    "minProperties",
    "minimum",
    "multipleOf",
    "not",
    "oneOf",
    "pattern",
    "patternProperties",
    "properties",
    "ref",
    "required",
    "type",
    "uniqueItems",
    "optional/format",
};

// Cases left out, with the reason: "file: group / case" (a group name alone skips the group).
const std::set<std::string> skipped = {
    // The meta-schema is a remote document: only references within the description resolve.
    "definitions: valid definition",
    "definitions: invalid definition",
    "ref: remote ref, containing refs itself",
    // `id` changes the base of references in draft 4; OpenAPI schemas have no `id`.
    "ref: Recursive references between schemas",
    "ref: Location-independent identifier",
    // Formats not checked (only date-time, date, email, uuid and uri are).
    "optional/format: validation of IP addresses",
    "optional/format: validation of IPv6 addresses",
    "optional/format: validation of host names",
    "optional/format: validation of e-mail addresses / an invalid e-mail address",
    // Relative references are URI-references, not URIs.
    "optional/format: validation of URIs / a valid protocol-relative URI",
};

bool is_skipped(const std::string& file, const std::string& group, const std::string& name) {
  return skipped.contains(file + ": " + group) ||
         skipped.contains(file + ": " + group + " / " + name);
}

TEST(JsonSchemaSuite, Draft4KeywordCases) {
  if (!std::filesystem::exists(suite_dir)) GTEST_SKIP() << "npm install brings the suite";
  std::size_t ran = 0;
  for (const char* file : keyword_files) {
    std::ifstream in(suite_dir / (std::string(file) + ".json"));
    ASSERT_TRUE(in) << file;
    const json groups = json::parse(in);
    for (const auto& group : groups) {
      const std::string group_name = group["description"];
      for (const auto& test : group["tests"]) {
        const std::string name = test["description"];
        if (is_skipped(file, group_name, name)) continue;
        // Each schema is its own root, so that "#" and "#/definitions/..." resolve in it.
        const Validator validator(group["schema"], {.openapi30 = true});
        const auto failures = validator.validate(group["schema"], test["data"]);
        const bool valid = failures.empty();
        EXPECT_EQ(valid, test["valid"].get<bool>())
            << file << ": " << group_name << " / " << name << " with " << test["data"].dump()
            << (failures.empty() ? ""
                                 : " (" + failures[0].pointer + " " + failures[0].message + ")");
        ++ran;
      }
    }
  }
  EXPECT_GT(ran, 200u);
}

struct Case {
  const char* schema;
  const char* data;
  // The failures as "pointer message", in order; empty: valid.
  std::vector<std::string> failures;
};

class Keywords : public testing::TestWithParam<Case> {};

TEST_P(Keywords, ReportPointerAndMessage) {
  const json schema = json::parse(GetParam().schema);
  const Validator validator(schema, {.openapi30 = false});
  std::vector<std::string> got;
  for (const auto& f : validator.validate(schema, json::parse(GetParam().data))) {
    got.push_back(f.pointer + " " + f.message);
  }
  EXPECT_EQ(got, GetParam().failures) << GetParam().schema << " with " << GetParam().data;
}

INSTANTIATE_TEST_SUITE_P(
    Later, Keywords,
    testing::Values(
        // 3.1 type lists, const, numeric exclusive bounds, prefixItems, boolean schemas.
        Case{R"({"type":["string","null"]})", "null", {}},
        Case{R"({"type":["string","null"]})", "1", {" must be of type string or null"}},
        Case{R"({"const":"a"})", R"("b")", {R"( must be "a")"}},
        Case{R"({"exclusiveMinimum":0})", "0", {" must be > 0"}},
        Case{R"({"exclusiveMaximum":5})", "4.5", {}},
        Case{R"({"prefixItems":[{"type":"integer"}],"items":false})",
             "[1,2]",
             {"/1 is not allowed"}},
        Case{R"({"prefixItems":[{"type":"integer"}],"items":{"type":"string"}})", R"([1,"x"])", {}},
        Case{"false", "1", {" is not allowed"}},
        // Pointers of nested failures, every failure listed.
        Case{
            R"({"type":"object","required":["name"],"properties":{"user":{"properties":{"age":{"type":"integer","minimum":0}}}}})",
            R"({"user":{"age":-1}})",
            {"/name is required", "/user/age must be >= 0"}},
        Case{R"({"properties":{"a/b":{"type":"string"}}})",
             R"({"a/b":1})",
             {"/a~1b must be of type string"}},
        Case{R"({"additionalProperties":false,"properties":{"a":{}}})",
             R"({"a":1,"b":2})",
             {"/b is not allowed"}},
        // Formats.
        Case{R"({"format":"date-time"})", R"("2024-02-29T12:00:00.5+01:00")", {}},
        Case{R"({"format":"date-time"})",
             R"("2023-02-29T12:00:00Z")",
             {" must be a valid date-time"}},
        Case{R"({"format":"date"})", R"("2024-13-01")", {" must be a valid date"}},
        Case{R"({"format":"uuid"})", R"("123e4567-e89b-12d3-a456-426614174000")", {}},
        Case{R"({"format":"uuid"})",
             R"("123e4567e89b12d3a456426614174000")",
             {" must be a valid uuid"}},
        Case{R"({"format":"email"})", R"("a@b.example")", {}},
        Case{R"({"format":"email"})", R"("a b@c")", {" must be a valid email"}},
        Case{R"({"format":"uri"})", R"("relative/path")", {" must be a valid uri"}},
        // Lengths count characters, not bytes.
        Case{R"({"maxLength":2})", R"("éé")", {}},
        // A pattern RE2 cannot take (lookahead) restricts nothing; a catastrophic one for a
        // backtracking engine answers at once.
        Case{R"j({"pattern":"^(?=a)"})j", R"("b")", {}},
        Case{
            R"({"pattern":"^(a+)+$"})",
            R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab")",
            {" must match the pattern ^(a+)+$"}},
        Case{R"({"oneOf":[{"type":"integer"},{"minimum":0}]})",
             "1",
             {" must match exactly one schema of oneOf (matches 2)"}},
        // A reference to nothing is a failure, not a crash; one to itself ends.
        Case{R"({"$ref":"#/nowhere"})", "1", {" refers to #/nowhere, which is missing"}},
        Case{R"({"$ref":"#"})", "1", {" the schema nests too deep to check"}}));

TEST(JsonSchemaOpenApi30, NullableAndRefSiblings) {
  const json root = json::parse(
      R"({"components":{"schemas":{"N":{"type":"integer","minimum":1}}},
          "s":{"type":"string","nullable":true},
          "r":{"$ref":"#/components/schemas/N","maximum":0}})");
  const Validator v30(root, {.openapi30 = true});
  EXPECT_TRUE(v30.validate(root["s"], nullptr).empty());
  EXPECT_TRUE(v30.validate(root["r"], 5).empty());  // 3.0: siblings of $ref are ignored
  EXPECT_EQ(v30.validate(root["r"], 0).size(), 1u);
  const Validator v31(root, {.openapi30 = false});
  EXPECT_EQ(v31.validate(root["s"], nullptr).size(), 1u);  // 3.1 has no nullable
  EXPECT_EQ(v31.validate(root["r"], 5).size(), 1u);
}

TEST(JsonSchemaLimits, FailuresAreBounded) {
  const json schema = json::parse(R"({"items":{"type":"string"}})");
  const Validator validator(schema, {.max_failures = 5});
  EXPECT_EQ(validator.validate(schema, json(std::vector<int>(1000, 1))).size(), 5u);
}

}  // namespace
}  // namespace respondo::jsonschema
