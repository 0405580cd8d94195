/*
 * Builds the CORS headers of an answer from the mode and from what the request sent.
 * `cors_request` picks out the relevant request fields, and `cors_headers` turns them into a
 * header list. `apply_cors` puts that list in place of the fixed headers at the front of a
 * finished response, while `preflight_response` makes a whole answer from it. A CorsRequest holds
 * views into the request's fields, so those must outlive it.
 */
#include "engine/core/cors.hpp"

#include <algorithm>

namespace respondo {
namespace {

// Names are compared exactly, so `fields` must carry them in lower case to be found. Of repeated
// fields the first one counts.
std::optional<std::string_view> header_value(const std::vector<http::Header>& fields,
                                             std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Echoed values come from the request: send only what HTTP can carry.
bool sendable(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative and would fail the range test; they
    // are allowed.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// Must equal the number of headers http::append_cors_headers adds, because apply_cors cuts that
// many from the front.
constexpr std::size_t fixed_count = 3;

}  // namespace

CorsRequest cors_request(const std::vector<http::Header>& fields) {
  CorsRequest cors;
  cors.origin = header_value(fields, "origin");
  // An origin that cannot be echoed is treated as absent, so the answer falls back to "*".
  if (cors.origin && !sendable(*cors.origin)) cors.origin.reset();
  cors.request_headers = header_value(fields, "access-control-request-headers");
  if (cors.request_headers && !sendable(*cors.request_headers)) cors.request_headers.reset();
  return cors;
}

CorsRequest cors_request(const http::Request& request) {
  CorsRequest cors = cors_request(request.headers);
  // Looks at the raw field and not at `cors.origin`, so a preflight whose Origin cannot be echoed
  // is still recognised as one.
  cors.preflight = request.method == "OPTIONS" && header_value(request.headers, "origin") &&
                   header_value(request.headers, "access-control-request-method");
  return cors;
}

std::vector<http::Header> cors_headers(CorsMode mode, const CorsRequest& request,
                                       std::span<const std::string> exposed) {
  std::vector<http::Header> headers;
  if (mode == CorsMode::fixed) {
    headers.reserve(fixed_count);
    http::append_cors_headers(headers);
    return headers;
  }
  // The most there can be: three for a known origin, then allowed headers, allowed methods and
  // exposed names.
  headers.reserve(6);
  if (request.origin) {
    // "*" does not cover requests with credentials (cookies, withCredentials).
    headers.emplace_back("access-control-allow-origin", std::string(*request.origin));
    headers.emplace_back("access-control-allow-credentials", "true");
    // The answer now depends on the Origin, so a cache must not reuse it for another one.
    headers.emplace_back("vary", "Origin");
  } else {
    headers.emplace_back("access-control-allow-origin", "*");
  }
  headers.emplace_back("access-control-allow-headers",
                       request.request_headers ? std::string(*request.request_headers) : "*");
  headers.emplace_back("access-control-allow-methods",
                       "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  if (!exposed.empty()) {
    std::string names;
    for (const auto& name : exposed) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    headers.emplace_back("access-control-expose-headers", std::move(names));
  }
  return headers;
}

void apply_cors(http::Response& response, CorsMode mode, const CorsRequest& request,
                std::span<const std::string> exposed) {
  // The response was already built with the fixed headers, so nothing has to change.
  if (mode == CorsMode::fixed) return;
  auto headers = cors_headers(mode, request, exposed);
  // Relies on the fixed headers standing first: of five headers, three are replaced and the last
  // two follow the new ones. The minimum keeps the iterator in range for a shorter list.
  const auto fixed = std::min(fixed_count, response.headers.size());
  headers.insert(headers.end(), std::make_move_iterator(response.headers.begin() + fixed),
                 std::make_move_iterator(response.headers.end()));
  response.headers = std::move(headers);
}

http::Response preflight_response(const CorsRequest& request) {
  http::Response response;
  response.status = 204;
  response.headers = cors_headers(CorsMode::browser, request);
  // Lets the browser reuse this preflight result for 600 seconds, or ten minutes.
  response.headers.emplace_back("access-control-max-age", "600");
  return response;
}

}  // namespace respondo
