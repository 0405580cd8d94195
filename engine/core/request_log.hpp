// The request log record and the configured delays, shared by every answer source.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/core/config.hpp"
#include "engine/http/serve.hpp"

namespace respondo {

// The request log record's message (exposed for tests).
std::string request_log_message(const std::string& uri_path, const http::Request& head,
                                const nlohmann::json* body, bool verbose_header, bool verbose_body,
                                std::int64_t unix_seconds);
void log_request(const std::string& uri_path, const http::Request& head, const nlohmann::json* body,
                 const VerboseConfig& verbose);

// False when the wait was cancelled (the client has gone).
boost::asio::awaitable<bool> wait_millis(std::uint64_t millis);

// The error a request ends with when its client left during a wait.
Error client_gone();

}  // namespace respondo
