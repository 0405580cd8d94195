// Whole-file reads and the write loop. Data files are read at every use, so the readers are on
// the request path. Every open here is non-blocking: a FIFO must fail, not hang its reader.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/lib/result.hpp"

namespace respondo {

// File contents that are only read (a converter's input), never sent as they are: unlike a
// std::string, the buffer is not zero-filled before the read overwrites it.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;  // of `data`

  std::string_view view() const { return {data.get(), size}; }
};

// The rest of an open file whose metadata is `st`, or the system's description of the failure.
Result<std::string> read_open_file(int fd, const struct stat& st);
Result<FileBytes> read_open_file_bytes(int fd, const struct stat& st);
// The same into `bytes`, whose buffer is reused when it is large enough.
Result<void> read_open_file_into(int fd, const struct stat& st, FileBytes& bytes);
// The whole file, opened non-blocking (a FIFO without a writer fails instead of hanging).
Result<std::string> read_whole_file(const std::string& path);

// A descriptor open for reading (non-blocking, never a controlling terminal), or the system's
// description of the failure.
Result<int> open_to_read(const std::string& path);
// The rest of an open regular file; a directory fails with the system's text for EISDIR, any
// other kind of file with "not a regular file".
Result<std::string> read_open_regular_file(int fd);
// The two above, closing the file again: one text for a failure to open or to read.
Result<std::string> read_regular_file(const std::string& path);

// Writes all of `data`, again after interruptions; false (errno says why) when the descriptor
// takes no more.
bool write_all(int fd, std::string_view data);

}  // namespace respondo
