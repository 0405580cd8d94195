// Body patterns: a path rule answers with another data file when a value inside the JSON request
// body, named by a dot-separated jsonpath, equals a case of url.paths_patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/core/config.hpp"
#include "engine/lib/url.hpp"

namespace respondo {

// The value a jsonpath names inside value, or nullptr. Steps are split at every "." (no escape;
// empty steps are kept). An object step takes the member with that exact key; an array step must
// be an index (ASCII digits, one optional leading "+", fitting 64 bits unsigned). A number or
// string reached before the steps run out is the result; null or a boolean there gives nothing.
// The pointer is into value: no copy on the request path.
const nlohmann::json* find_json_value_by_path(const nlohmann::json& value,
                                              std::string_view jsonpath);

// The same, as a copy.
std::optional<nlohmann::json> json_value_by_path(const nlohmann::json& value,
                                                 std::string_view jsonpath);

// The text a case is compared with: a number as the JSON writer prints it (42, -7, 1.5, 1.0),
// a string's content; nothing for any other kind (and for NaN or infinities, which JSON cannot
// write as numbers).
std::optional<std::string> pattern_value_text(const nlohmann::json& value);

// Looks up the patterns of uri_path and tries its jsonpaths in the map's order; the first case
// whose value equals the body value's text sets rule.src to its data file. Otherwise the rule is
// left as it is.
void apply_body_patterns(PathConfig& rule, const std::string& uri_path, const nlohmann::json& body,
                         const PatternMap& patterns);

// The first value of the query parameter `name` in a request target, percent-decoded ("+" as a
// space, as forms send it); nothing when the target has no such parameter.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// As apply_body_patterns, with query parameter names in place of jsonpaths.
void apply_query_patterns(PathConfig& rule, const std::string& url_path, const url::Query& query,
                          const PatternMap& patterns);

}  // namespace respondo
