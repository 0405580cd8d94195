/*
 * Fills a hidden temporary file, sets its mode, syncs and closes it, and only then renames it over
 * the target. Until that rename the target is untouched. Any failure after the temporary file
 * exists, up to the rename, removes it and returns the cause.
 */
#include "engine/lib/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/lib/fd_io.hpp"

namespace respondo {

Result<void> write_file_atomically(const std::string& path, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "conf/a.json" gives "conf/.a.json.XXXXXX" and "a.json" gives "./.a.json.XXXXXX": rename cannot
  // cross file systems, so both names share a directory.
  std::string temporary = (slash == std::string::npos ? "./." : directory + ".") + name + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return make_error(std::string("cannot create a temporary file beside it: ") +
                      std::strerror(errno));
  }
  // The error is taken by value, so close and unlink cannot overwrite the cause; `open` is false
  // once close was tried, lest the descriptor be closed twice.
  auto abandon = [&](int error, bool open) -> Result<void> {
    if (open) ::close(fd);
    ::unlink(temporary.c_str());
    return make_error(std::strerror(error));
  };

  mode_t mode = options.mode.value_or(0644);
  struct stat existing {};
  const bool keep = !options.mode && ::stat(path.c_str(), &existing) == 0;
  if (keep) {
    // The owner first: changing it may clear the set-id bits that the mode then restores.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      [[maybe_unused]] const int kept_ours = ::fchown(fd, existing.st_uid, existing.st_gid);
    }
    mode = existing.st_mode & 07777;
  }
  // Unlike a mode given at creation, this one is not narrowed by the umask.
  if (::fchmod(fd, mode) != 0) return abandon(errno, true);
  if (!write_all(fd, bytes)) return abandon(errno, true);
  if (::fsync(fd) != 0) return abandon(errno, true);
  if (::close(fd) != 0) return abandon(errno, false);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno, false);
  // The rename itself survives a crash only once the directory is on disk.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace respondo
