#include "engine/core/file_watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace respondo {

namespace asio = boost::asio;

namespace {

// Everything that can leave a different file behind. Reads never count (a close after reading
// is IN_CLOSE_NOWRITE), so loading the files does not look like a change.
constexpr std::uint32_t kEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

struct Watched {
  std::size_t file;  // index into the paths given
  int directory;     // watch descriptor of its directory
  std::string name;
};

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct FileWatcher::Impl {
  explicit Impl(const asio::any_io_executor& executor) : descriptor(executor), timer(executor) {}

  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  std::vector<Watched> files;

  // Takes every event waiting; adds the files they concern. True when one of ours changed.
  bool read_events(std::set<std::size_t>& changed) {
    bool any = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(descriptor.native_handle(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: any file may have changed.
          for (const auto& watched : files) changed.insert(watched.file);
          any = true;
          continue;
        }
        if (event->len == 0) continue;
        const std::string name(event->name, ::strnlen(event->name, event->len));
        for (const auto& watched : files) {
          if (watched.directory == event->wd && watched.name == name) {
            changed.insert(watched.file);
            any = true;
          }
        }
      }
    }
    return any;
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&&) noexcept = default;
FileWatcher::~FileWatcher() = default;

Result<FileWatcher> FileWatcher::open(const asio::any_io_executor& executor,
                                      std::vector<std::string> paths) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const std::string cause = std::strerror(errno);
    return make_error((paths.empty() ? std::string("files") : paths.front()) + ": cannot watch - " +
                      cause);
  }
  auto impl = std::make_unique<Impl>(executor);
  impl->descriptor.assign(fd);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<std::string> places = {paths[i]};
    // A symbolic link (a configuration kept elsewhere) is edited at its target.
    char target[PATH_MAX];
    if (::realpath(paths[i].c_str(), target) && paths[i] != target) {
      places.emplace_back(target);
    }
    for (const auto& place : places) {
      // One watch per directory: inotify gives the same descriptor for the same directory.
      const int wd = ::inotify_add_watch(fd, directory_of(place).c_str(), kEvents | IN_ONLYDIR);
      if (wd < 0) return make_error(paths[i] + ": cannot watch - " + std::strerror(errno));
      impl->files.push_back({i, wd, name_of(place)});
    }
  }
  return FileWatcher(std::move(impl));
}

asio::awaitable<Result<std::vector<std::size_t>>> FileWatcher::next_change() {
  std::set<std::size_t> changed;
  boost::system::error_code ec;
  for (;;) {
    co_await impl_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("watching ended: " + ec.message());
    if (impl_->read_events(changed)) break;
  }
  // An editor's save is several events (truncate and write, or write a copy and rename it):
  // wait until the files rest, so that the whole save is read once.
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    impl_->timer.expires_after(quiet_time);
    co_await impl_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("watching ended: " + ec.message());
    if (!impl_->read_events(changed)) break;
    if (std::chrono::steady_clock::now() - first >= longest_wait) break;
  }
  co_return std::vector<std::size_t>(changed.begin(), changed.end());
}

}  // namespace respondo
