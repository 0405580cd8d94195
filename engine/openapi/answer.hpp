// The answer to a described operation: which response, which media type, which body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/openapi/description.hpp"

namespace respondo::openapi {

struct AnswerRequest {
  std::string_view accept;  // the Accept header, or ""
  std::string_view prefer;  // the Prefer header: "code=404", "example=name"
  std::uint64_t seed = 0;   // the same seed gives the same generated bodies
};

struct Choice {
  unsigned status = 200;
  std::string content_type;  // "" when the response has no content
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // declared, with their examples
};

Choice choose_answer(const Description& d, const Operation& op, const AnswerRequest& request);

// The status of the answer without preferences.
unsigned default_status(const Description& d, const Operation& op);

// A value for a schema: its example or default, else made up from its type, format, bounds,
// enum and properties; deterministic for the same seed.
nlohmann::json generate_value(const Description& d, const nlohmann::json& schema,
                              std::uint64_t seed);

// The response object an answer of this status is checked against: the exact code, "4XX",
// "default"; null when none is declared.
const nlohmann::json* declared_response(const Description& d, const Operation& op, unsigned status);

// Whether a media type is JSON: application/json, or a "+json" suffix.
bool is_json_media_type(std::string_view type);

}  // namespace respondo::openapi
