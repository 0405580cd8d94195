// The per-request handler: the answer sources in their fixed order.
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

boost::asio::awaitable<Result<Response>> handle_request(http::Request request,
                                                        std::shared_ptr<SharedState> shared);

// The WARN record of a failed answer: "answered 500 to GET /users: why".
void report_failed_answer(const http::Request& request, unsigned status, const std::string& why);

}  // namespace respondo
