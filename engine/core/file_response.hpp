// One file turned into one answer: status, content type and body from its kind, extension and
// contents. Problems become error answers whose body names the file; nothing is logged.
#pragma once

#include <string>

#include "engine/core/conversion_memo.hpp"
#include "engine/core/responses.hpp"

namespace respondo {

// Conversions are kept in the engine's memo (file_conversion_memo).
Result<Response> file_response(const std::string& path, const PathConfig* rule,
                               const HeaderMap* headers);
// The same with another memo, or none: every file then converts anew.
Result<Response> file_response(const std::string& path, const PathConfig* rule,
                               const HeaderMap* headers, ConversionMemo* memo);

// An answer from bytes that stand for the file at `path` (a rendered template): what reading
// that file would answer, not kept in any memo.
Result<Response> bytes_response(const std::string& path, std::string bytes, const PathConfig* rule,
                                const HeaderMap* headers);

}  // namespace respondo
