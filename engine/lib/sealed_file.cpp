#include "engine/lib/sealed_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "engine/lib/fd_io.hpp"

namespace respondo {
namespace {

// Each file holds a descriptor, and descriptors are what connections need: a few suffice for
// the large answers that gain from them.
constexpr int kMostFiles = 32;
std::atomic<int> g_files{0};

}  // namespace

std::optional<SealedFile> SealedFile::make(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  if (g_files.fetch_add(1) >= kMostFiles) {
    g_files.fetch_sub(1);
    return std::nullopt;
  }
  const int fd = ::memfd_create("respondo-kept", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    g_files.fetch_sub(1);
    return std::nullopt;
  }
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  // Sealed before it is mapped: a write seal is refused while a writable mapping exists.
  void* map = MAP_FAILED;
  if (write_all(fd, bytes) && ::fcntl(fd, F_ADD_SEALS, kSeals) == 0) {
    map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  }
  if (map == MAP_FAILED) {
    ::close(fd);
    g_files.fetch_sub(1);
    return std::nullopt;
  }
  return SealedFile(fd, map, bytes.size());
}

SealedFile::SealedFile(SealedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SealedFile::~SealedFile() {
  release();
}

void SealedFile::release() {
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) {
    ::close(fd_);
    g_files.fetch_sub(1);
  }
  map_ = nullptr;
  fd_ = -1;
}

}  // namespace respondo
