/*
 * Loads the pets description and checks query strings against its GET /pets operation. A refusal
 * is flattened into a list of strings, so that one comparison covers the status, the order of the
 * issues and their wording.
 */
#include <gtest/gtest.h>

#include "engine/openapi/answer.hpp"
#include "engine/openapi/contract.hpp"

namespace respondo::openapi {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string pets = std::string(RESPONDO_TEST_DATA) + "/openapi/pets.yaml";

// The result refers into d.operations, so the description must outlive it. A missing operation
// throws, which fails the test.
const Operation& operation(const Description& d, const std::string& method,
                           const std::string& path) {
  for (const auto& op : d.operations) {
    if (op.method == method && op.path == path) return op;
  }
  throw std::runtime_error("no operation " + method + " " + path);
}

// An empty list means the request was accepted; otherwise the status comes first, then one line
// per issue. The facts hold pointers to the by-value parameters, which live until the return.
std::vector<std::string> issues(const Description& d, const Operation& op, std::string query,
                                Fields captures = {}, Fields headers = {}, std::string body = "") {
  RequestFacts facts{&captures, query, &headers, body, nullptr};
  auto refusal = check_request(d, op, facts);
  std::vector<std::string> out;
  if (!refusal) return out;
  out.push_back(std::to_string(refusal->status));
  for (const auto& issue : refusal->issues) {
    out.push_back(issue.in + " " + issue.pointer + " " + issue.message);
  }
  return out;
}

TEST(OpenApiContract, QueryParameters) {
  auto d = load_description(pets, "pets.yaml");
  ASSERT_TRUE(d) << d.error();
  const auto& list = operation(**d, "GET", "/pets");
  using V = std::vector<std::string>;
  EXPECT_EQ(issues(**d, list, "limit=5&tags=cat&tags=dog"), V{});
  EXPECT_EQ(
      issues(**d, list, "limit=0&tags=cow"),
      (V{"400", "query /limit must be >= 1", R"(query /tags/0 must be one of ["cat","dog"])"}));
}

}  // namespace
}  // namespace respondo::openapi
