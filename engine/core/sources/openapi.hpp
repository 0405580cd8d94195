// The OpenAPI description's contract, around the sources: requests are checked before any
// source answers, and the answers of other sources against the declared responses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/sources/source.hpp"

namespace respondo::sources {

// Whether the description has an operation for the request's path and method.
bool openapi_describes(const http::Request& request, const AppState& state,
                       const std::string& uri_path);

// The refusal of a request that breaks the description's contract (enforce), or nothing; in
// warn mode the failures are logged and the request goes on.
std::optional<Response> openapi_request_check(RequestContext& context);

// The failures of another source's answer to a described operation, each logged as a WARN
// record; empty when it keeps to the description or nothing describes it.
std::vector<std::string> openapi_answer_check(RequestContext& context, std::string_view origin,
                                              const Response& response);

}  // namespace respondo::sources
