#include "engine/core/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace respondo {

// Regular files come in one read into a buffer one byte larger than their size; anything else,
// or a file that grew meanwhile, is read on in doubling steps until the end.
Result<std::string> read_open_file(int fd, const struct stat& st) {
  std::string data;
  if (S_ISREG(st.st_mode)) data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.empty() ? 4096 : data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A regular file read to its size with room to spare has ended (files under /proc report
    // size 0 and are read to the end).
    if (S_ISREG(st.st_mode) && used == static_cast<std::size_t>(st.st_size) && used < data.size())
      break;
  }
  data.resize(used);
  return data;
}

Result<std::string> read_whole_file(const std::string& path) {
  // Non-blocking: a FIFO without a writer must fail, not hang the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) st.st_mode = 0;
  auto contents = read_open_file(fd, st);
  ::close(fd);
  return contents;
}

}  // namespace respondo
