// Watches a few files for changes, however an editor saves them: written in place, renamed
// over, or deleted and created again. The directories are watched, not the files, so that a
// file that is replaced or is missing for a while is still seen; a symbolic link's target is
// watched as well.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/lib/result.hpp"

namespace respondo {

class FileWatcher {
 public:
  // Changes closer together than this are one change.
  static constexpr std::chrono::milliseconds quiet_time{100};
  // A file that never rests for quiet_time is still taken after this long.
  static constexpr std::chrono::milliseconds longest_wait{1000};

  // Fails with "{path}: cannot watch - {cause}" (no inotify, or no watch left for a directory).
  static Result<FileWatcher> open(const boost::asio::any_io_executor& executor,
                                  std::vector<std::string> paths);

  // Waits for a change of any of the files, then until they have been quiet for quiet_time;
  // gives the indexes of the files that changed, in ascending order. An error when the wait
  // was cancelled.
  boost::asio::awaitable<Result<std::vector<std::size_t>>> next_change();

  FileWatcher(FileWatcher&&) noexcept;
  FileWatcher& operator=(FileWatcher&&) noexcept;
  ~FileWatcher();

 private:
  struct Impl;
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace respondo
