// Whole-file reads: data files are read at every use, so this is on the request path.
#pragma once

#include <sys/stat.h>

#include <string>

#include "engine/lib/result.hpp"

namespace respondo {

// The rest of an open file whose metadata is `st`, or the system's description of the failure.
Result<std::string> read_open_file(int fd, const struct stat& st);
// The whole file, opened non-blocking (a FIFO without a writer fails instead of hanging).
Result<std::string> read_whole_file(const std::string& path);

}  // namespace respondo
