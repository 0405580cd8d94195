// A request body as the answer sources see it: JSON, or a form read into JSON when
// general.form_bodies is on.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "engine/http/serve.hpp"
#include "engine/lib/result.hpp"

namespace respondo {

// Nothing for an empty or null body. The error is the whole message of the 400 it gets.
Result<std::optional<nlohmann::json>> read_request_body(const http::Request& request,
                                                        bool form_bodies);

}  // namespace respondo
