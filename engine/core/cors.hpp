// The CORS headers every answer starts with, for either mode of general.cors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/http/serve.hpp"

namespace respondo {

// What of a request the browser mode answers to.
struct CorsRequest {
  std::optional<std::string_view> origin;           // the Origin header
  std::optional<std::string_view> request_headers;  // Access-Control-Request-Headers
  bool preflight = false;  // OPTIONS with Origin and Access-Control-Request-Method
};

CorsRequest cors_request(const http::Request& request);
// From the header fields alone (never a preflight): what the transport read of a refused request.
CorsRequest cors_request(const std::vector<http::Header>& fields);

// fixed: allow-origin "*", allow-headers "*", allow-methods "GET, POST, OPTIONS", whatever the
// request. browser: the request's Origin (then with credentials and "vary: Origin") or "*", its
// requested headers or "*", every method a page uses, and the names of the rule's custom
// headers (lower case) as expose-headers so that a page can read them.
std::vector<http::Header> cors_headers(CorsMode mode, const CorsRequest& request,
                                       std::span<const std::string> exposed = {});

// Replaces the fixed headers an answer was built with by those of `mode`.
void apply_cors(http::Response& response, CorsMode mode, const CorsRequest& request,
                std::span<const std::string> exposed);

// The 204 a browser mode preflight gets at once.
http::Response preflight_response(const CorsRequest& request);

}  // namespace respondo
