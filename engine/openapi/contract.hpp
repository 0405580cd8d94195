// Holding requests, and the answers of other sources, to the operation's description.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/openapi/description.hpp"

namespace respondo::openapi {

struct Issue {
  std::string in;       // "path", "query", "header", "cookie", "body"
  std::string pointer;  // "/user/age"; for a parameter "/limit" (its name)
  std::string message;  // "must be >= 0"
};

struct Refusal {
  unsigned status = 400;  // 400 parameters, 401 credentials, 422 body
  std::string title;
  std::vector<Issue> issues;
};

struct RequestFacts {
  // The path parameters, percent-decoded, by name.
  const std::vector<std::pair<std::string, std::string>>* captures = nullptr;
  std::string_view query;                                                     // after "?", raw
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;  // lower-case names
  std::string_view body;
  const nlohmann::json* parsed_body = nullptr;  // when the engine already read it as JSON
};

// Every failure of the request, or nothing when it keeps to the description.
std::optional<Refusal> check_request(const Description& d, const Operation& op,
                                     const RequestFacts& request);

// The problem document of a refusal (application/problem+json).
std::string problem_text(const Refusal& refusal);

// The failures of an answer against the response the operation declares for its status.
std::vector<Issue> check_response(const Description& d, const Operation& op, unsigned status,
                                  std::string_view content_type, std::string_view body);

}  // namespace respondo::openapi
