/*
 * Builds HTTP answers in one shape: with_cors makes a Response holding a status and the CORS
 * headers, and the builders append further headers and move the body in. The two rule-aware
 * builders return a Result, because a rule's custom headers are looked up and checked while the
 * answer is made; the others return a plain Response. No state is shared between calls.
 */
#include "engine/core/responses.hpp"

#include <cctype>

namespace respondo {
namespace {

// Built with the fixed headers; the browser mode replaces them once the answer is made.
Response with_cors(unsigned status) {
  Response response;
  response.status = status;
  response.headers.reserve(5);
  http::append_cors_headers(response.headers);
  return response;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<void> add_custom_headers(Response& response, const PathConfig* rule,
                                const HeaderMap* headers) {
  // No rule, no header list or an empty list is a success that leaves the response as it was.
  if (!rule || !rule->headers || rule->headers->empty()) return {};
  for (const auto& id : *rule->headers) {
    const HeaderConfig* header = nullptr;
    if (headers) {
      if (auto it = headers->find(id); it != headers->end()) header = &it->second;
    }
    // A null table is treated like a table without the id, so a rule that names a header fails
    // here instead of being answered without it.
    if (!header) return make_error("header `" + id + "` is not defined in [url.headers]");
    const std::string value = header->value.value_or("");
    if (auto reason = invalid_header_reason(header->key, value)) {
      return make_error("header `" + id + "`: " + *reason);
    }
    // HTTP/2 requires lower-case names; HTTP/1.1 sends the same for consistency.
    response.headers.emplace_back(lower_ascii(header->key), value);
  }
  return {};
}

}  // namespace

Result<Response> response_builder(unsigned status, const PathConfig* rule, const HeaderMap* headers,
                                  std::string body) {
  Response response = with_cors(status);
  if (auto added = add_custom_headers(response, rule, headers); !added) {
    return std::move(added).take_error();
  }
  response.body = std::move(body);
  return response;
}

Result<Response> json_response_builder(unsigned status, const PathConfig* rule,
                                       const HeaderMap* headers, std::string body) {
  auto response = response_builder(status, rule, headers, std::move(body));
  // An error from response_builder passes through untouched; only a built response gets the
  // content type, after the custom headers.
  if (response) response->headers.emplace_back("content-type", "application/json");
  return response;
}

Response text_response(std::string text, std::string_view content_type) {
  Response response = with_cors(200);
  response.headers.emplace_back("content-type", std::string(content_type));
  response.body = std::move(text);
  return response;
}

Response not_found_response() {
  return with_cors(404);
}

Response internal_error_response(std::string message) {
  Response response = with_cors(500);
  // Copied before the next line moves the message away; with the two swapped, failure could lose
  // its text.
  response.failure = message;
  response.body = std::move(message);
  return response;
}

Response status_text_response(unsigned status, std::string text) {
  Response response = with_cors(status);
  response.headers.emplace_back("content-type", "text/plain");
  if (status >= 400) response.failure = text;
  response.body = std::move(text);
  return response;
}

}  // namespace respondo
