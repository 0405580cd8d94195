// One file turned into one answer: status, content type and body from its kind, extension and
// contents. Problems become error answers whose body names the file; nothing is logged.
#pragma once

#include <string>

#include "engine/core/responses.hpp"

namespace respondo {

Result<Response> file_response(const std::string& path, const PathConfig* rule,
                               const HeaderMap* headers);

}  // namespace respondo
