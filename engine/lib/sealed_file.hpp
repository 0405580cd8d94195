// Bytes in a memory file that is sealed against change and mapped read-only: an answer can hand
// them to the kernel by descriptor (sendfile), so they go into the socket from the file's pages
// without being copied there first, and nothing can alter them while they are sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace respondo {

class SealedFile {
 public:
  // The bytes in a new sealed file, or nothing when the system offers no such file (the caller
  // keeps the bytes in memory as before).
  static std::optional<SealedFile> make(std::string_view bytes);

  SealedFile(SealedFile&& other) noexcept;
  SealedFile& operator=(SealedFile&& other) noexcept;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  ~SealedFile();

  int fd() const { return fd_; }
  std::string_view view() const { return {static_cast<const char*>(map_), size_}; }

 private:
  SealedFile(int fd, void* map, std::size_t size) : fd_(fd), map_(map), size_(size) {}
  void release();

  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace respondo
