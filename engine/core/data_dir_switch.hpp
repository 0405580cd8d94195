// Showing and changing url.data_dir of a running engine with a request for "/" + Q.
#pragma once

#include <optional>
#include <string>

#include "engine/core/app_state.hpp"
#include "engine/core/responses.hpp"

namespace respondo {

// An answer when uri_path addresses the switch ("/Q" shows, "/Q/NEW" changes), else nothing.
std::optional<Response> switch_data_dir(SharedState& shared, const AppState& request_state,
                                        const std::string& uri_path, const http::Request& head);

}  // namespace respondo
