// The response builders every answer goes through; each starts with the three CORS headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/config.hpp"
#include "engine/http/serve.hpp"

namespace respondo {

using http::Response;

// Status and body set by the caller; the rule's custom headers follow the CORS headers.
// An error when a custom header cannot be sent over HTTP.
Result<Response> response_builder(unsigned status, const PathConfig* rule, const HeaderMap* headers,
                                  std::string body);
// As response_builder, then "content-type": "application/json".
Result<Response> json_response_builder(unsigned status, const PathConfig* rule,
                                       const HeaderMap* headers, std::string body);
// 200 with the content type (text/plain when none).
Response text_response(std::string text, std::string_view content_type = "text/plain");
Response not_found_response();
// A failure (logged as one): the message is the body.
Response internal_error_response(std::string message);
// Any status with the CORS headers and a text body; from 400 on, a failure the text explains.
Response status_text_response(unsigned status, std::string text);

}  // namespace respondo
