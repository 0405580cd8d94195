// Files under the dynamic data directory answer the URL paths that name them.
#pragma once

#include <optional>
#include <string>

#include "engine/core/responses.hpp"

namespace respondo {

// The file that answers `uri_path` (case-insensitive name, or the .json/.json5 sibling of the
// same stem), or none. Nothing outside the directory is ever named, nor a dot-file (but
// .well-known/), nor anything in respondo-tls/ or the listener's key file (`key_file`).
std::optional<std::string> dyn_data_dir_file(const std::string& uri_path, const std::string& dir,
                                             const std::string* key_file = nullptr);
// Always an answer: that file's, or 404.
Result<Response> dyn_data_dir_response(const std::string& uri_path, const std::string& dir,
                                       const std::string* key_file = nullptr);

}  // namespace respondo
