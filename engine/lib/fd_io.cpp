#include "engine/lib/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace respondo {
namespace {

// Regular files come in one read into a buffer one byte larger than their size; anything else,
// or a file that grew meanwhile, is read on in doubling steps until the end. `grow(n)` makes
// the buffer n bytes long, keeping its contents, and returns its start. Returns the length read.
template <class Grow>
Result<std::size_t> read_into(int fd, const struct stat& st, Grow grow) try {
  const bool regular = S_ISREG(st.st_mode);
  const auto expected = static_cast<std::size_t>(regular ? st.st_size : 0);
  std::size_t capacity = regular ? expected + 1 : 0;
  char* buffer = capacity > 0 ? grow(capacity) : nullptr;
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      capacity = capacity == 0 ? 4096 : capacity * 2;
      buffer = grow(capacity);
    }
    const ssize_t n = ::read(fd, buffer + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A regular file read to its size with room to spare has ended (files under /proc report
    // size 0 and are read to the end).
    if (regular && used == expected && used < capacity) break;
  }
  return used;
} catch (const std::exception&) {
  // A file larger than the memory it would take (or than a string can hold).
  return make_error(std::strerror(ENOMEM));
}

}  // namespace

Result<std::string> read_open_file(int fd, const struct stat& st) {
  std::string data;
  auto used = read_into(fd, st, [&](std::size_t n) {
    data.resize(n);
    return data.data();
  });
  if (!used) return std::move(used).take_error();
  data.resize(*used);
  return data;
}

Result<void> read_open_file_into(int fd, const struct stat& st, FileBytes& bytes) {
  // read_into asks for more only once it has filled what it asked for before.
  std::size_t filled = 0;
  auto used = read_into(fd, st, [&](std::size_t n) {
    if (n > bytes.capacity) {
      auto bigger = std::make_unique_for_overwrite<char[]>(n);
      if (filled > 0) std::memcpy(bigger.get(), bytes.data.get(), filled);
      bytes.data = std::move(bigger);
      bytes.capacity = n;
    }
    filled = n;
    return bytes.data.get();
  });
  if (!used) {
    bytes.size = 0;
    return std::move(used).take_error();
  }
  bytes.size = *used;
  return {};
}

Result<FileBytes> read_open_file_bytes(int fd, const struct stat& st) {
  FileBytes bytes;
  if (auto read = read_open_file_into(fd, st, bytes); !read) return std::move(read).take_error();
  return bytes;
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

Result<int> open_to_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return make_error(std::strerror(errno));
  return fd;
}

Result<std::string> read_open_regular_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return make_error(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return make_error(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  return read_open_file(fd, st);
}

Result<std::string> read_regular_file(const std::string& path) {
  auto fd = open_to_read(path);
  if (!fd) return std::move(fd).take_error();
  auto contents = read_open_regular_file(*fd);
  ::close(*fd);
  return contents;
}

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // no progress: give up rather than spin
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace respondo
