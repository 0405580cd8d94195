// Files under the dynamic data directory answer the URL paths that name them.
#pragma once

#include <string>

#include "engine/core/responses.hpp"

namespace respondo {

// Always an answer: the file found (case-insensitive name, or the .json/.json5 sibling of the
// same stem), or 404. Nothing outside the directory is ever served.
Result<Response> dyn_data_dir_response(const std::string& uri_path, const std::string& dir);

}  // namespace respondo
