// Reading one description file, YAML or JSON, into a JSON value; a fault says file, line and
// column.
#pragma once

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/lib/result.hpp"

namespace respondo::openapi {

struct Document {
  nlohmann::json value;
  // YAML: where each "$ref" stands in the file ("12:9"), by the JSON pointer of the object
  // holding it; for the messages about references that resolve to nothing.
  std::unordered_map<std::string, std::string> ref_places;
};

// `text` read from `file` (named in messages only). JSON when it begins with "{" (after
// blanks), YAML otherwise.
Result<Document> parse_document(const std::string& file, const std::string& text);

// JSON: where a "$ref" with this value first stands in the text ("12:9"), or "".
std::string json_ref_place(const std::string& text, const std::string& ref);

}  // namespace respondo::openapi
