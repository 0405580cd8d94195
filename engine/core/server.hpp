// The per-request handler: the answer sources in their fixed order, the request log record and
// the configured delays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/core/app_state.hpp"
#include "engine/core/responses.hpp"

namespace respondo {

// One trailing "/" removed unless the path has exactly one "/"; nothing else changes.
std::string normalize_uri_path(std::string_view path);
// The path component of a request target, without query or fragment.
std::string_view target_path(std::string_view target);

// The request log record's message (exposed for tests).
std::string request_log_message(const std::string& uri_path, const http::Request& head,
                                const nlohmann::json* body, bool verbose_header, bool verbose_body,
                                std::int64_t unix_seconds);
void log_request(const std::string& uri_path, const http::Request& head, const nlohmann::json* body,
                 const VerboseConfig& verbose);

// False when the wait was cancelled (the client has gone).
boost::asio::awaitable<bool> wait_millis(std::uint64_t millis);

Result<Response> path_rule_response(const PathConfig& rule, const HeaderMap* headers,
                                    const std::string& uri_path);

boost::asio::awaitable<Result<Response>> handle_request(http::Request request,
                                                        std::shared_ptr<SharedState> shared);

}  // namespace respondo
