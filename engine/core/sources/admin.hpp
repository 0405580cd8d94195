// Who may use the admin endpoints: they hand out every journaled request (credentials too, when
// general.journal_secrets says so) and can empty the journal, so a page on another site must not
// read them, nor one that reaches them under a host name of its own (DNS rebinding).
#pragma once

#include <optional>

#include "engine/core/config.hpp"
#include "engine/http/serve.hpp"

namespace respondo::sources {

// The 403 for a request to the admin path whose Origin is not in general.admin_origins or
// whose Host is neither a loopback name or address, the listener's address, nor in
// general.admin_hosts; nothing when it may be answered.
std::optional<http::Response> admin_refusal(const http::Request& request, const Config& config);

// Replaces the CORS headers an admin answer was built with: none, or for a listed origin that
// origin alone, with what its preflight needs.
void admin_cors(http::Response& response, const http::Request& request);

}  // namespace respondo::sources
