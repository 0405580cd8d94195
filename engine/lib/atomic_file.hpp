// Replacing a file so that a reader sees the old or the new one whole, and a crash leaves one of
// them: the bytes go to a temporary file beside it, are synced, renamed over it, and the
// directory is synced.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/lib/result.hpp"

namespace respondo {

struct AtomicWriteOptions {
  // The new file's mode (set before any byte is written, so that a key is never readable by
  // others); none: an existing file's mode and owner are kept, a new file gets 0644.
  std::optional<mode_t> mode;
};

// The error is the cause alone ("cannot create a temporary file beside it: Permission denied");
// the caller names the file in its own words.
Result<void> write_file_atomically(const std::string& path, std::string_view bytes,
                                   const AtomicWriteOptions& options = {});

}  // namespace respondo
