#include "engine/core/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "engine/lib/fd_io.hpp"

namespace respondo {
namespace {

// 0 until the first installation: nothing is produced before a logger exists.
std::atomic<int> max_level{0};

constexpr char level_initial(Level level) {
  switch (level) {
    case Level::error:
      return 'E';
    case Level::warn:
      return 'W';
    case Level::info:
      return 'I';
    case Level::debug:
      return 'D';
    case Level::trace:
      return 'T';
  }
  return '?';
}

// Enough for bursts of tens of thousands of request records.
constexpr std::size_t max_queued_bytes = 4u << 20;
// Lines handed to a sink in one go: as many as its channel takes before it is read again.
constexpr std::size_t max_sink_batch = 256;

// One queue and one delivery thread keep lines in logging order while the log call never
// waits for the sink or for standard output.
class Delivery {
 public:
  Delivery(std::optional<LogSink> sink, bool keep_ansi_colors)
      : sink_mode_(sink && *sink),
        sink_(sink_mode_ ? std::move(*sink) : nullptr),
        keep_ansi_colors_(keep_ansi_colors) {
    std::thread([this] { run(); }).detach();
  }

  bool has_sink() const { return sink_mode_; }
  bool keep_ansi_colors() const { return keep_ansi_colors_.load(std::memory_order_relaxed); }

  // A sink mode logger whose sink was released takes a new one; false otherwise.
  bool attach(LogSink sink, bool keep_ansi_colors) {
    std::lock_guard lock(mutex_);
    if (!sink_mode_ || sink_) return false;
    sink_ = std::move(sink);
    keep_ansi_colors_.store(keep_ansi_colors, std::memory_order_relaxed);
    return true;
  }

  // Once this returns, the delivery thread neither holds the sink nor is inside a call on it,
  // so its owner may destroy the channel's executor. Waiting lines are dropped with it.
  void release() {
    std::unique_lock lock(mutex_);
    if (!sink_) return;
    releasing_ = true;
    room_.notify_all();
    released_.wait(lock, [this] { return !sending_; });
    sink_.reset();
    drop_queue_locked();
    releasing_ = false;
    done_.notify_all();
  }

  void push(std::string line) {
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      if (sink_mode_) {
        // Released: nobody reads these any more.
        if (!sink_) return;
        // A sink that falls behind (a busy window) must not hold the loggers up: the oldest
        // waiting lines give way, and the reader is told how many.
        while (queued_bytes_ >= max_queued_bytes && !queue_.empty()) {
          queued_bytes_ -= queue_.front().size();
          queue_.pop_front();
          ++left_out_;
          ++delivered_;
        }
      } else {
        // A reader that stops reading (a paused terminal, an unread pipe) holds the loggers up
        // here instead of letting the queue take all memory; no line is dropped.
        room_.wait(lock, [this] { return queued_bytes_ < max_queued_bytes; });
      }
      queued_bytes_ += line.size();
      queue_.push_back(std::move(line));
      ++queued_;
      wake = idle_;
    }
    // Under load the thread is still busy with the last batch: no wake-up per line.
    if (wake) ready_.notify_one();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return delivered_ == queued_; });
  }

 private:
  void drop_queue_locked() {
    delivered_ += queue_.size();
    queue_.clear();
    queued_bytes_ = 0;
    left_out_ = 0;
  }

  void run() {
    std::deque<std::string> batch;
    for (;;) {
      std::uint64_t left_out = 0;
      bool more = false;
      LogSink sink;
      {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && left_out_ == 0) {
          idle_ = true;
          ready_.wait(lock, [this] { return !queue_.empty(); });
          idle_ = false;
        }
        if (sink_mode_ && queue_.size() > max_sink_batch) {
          // A few lines at a time: the rest wait in the queue, where the oldest can give way to
          // newer ones while the sink is slow.
          for (std::size_t i = 0; i < max_sink_batch; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
        } else {
          batch.swap(queue_);
        }
        more = !queue_.empty();
        left_out = std::exchange(left_out_, 0);
        if (sink_mode_) {
          // The lines of a sink's batch leave the bound at once: the next lines may push the
          // oldest of them out only while they still wait in the queue.
          for (const auto& line : batch) queued_bytes_ -= line.size();
          sink = sink_;
          sending_ = true;
        }
      }
      const auto count = batch.size();
      std::size_t bytes = 0;
      if (sink_mode_ && sink) {
        if (left_out > 0) send(*sink, left_out_line(left_out));
        for (auto& line : batch) {
          if (!send(*sink, std::move(line))) break;
        }
        // Let go of the channel before saying so: a release may destroy its executor next.
        sink.reset();
      } else if (!sink_mode_) {
        for (const auto& line : batch) bytes += line.size();
        std::string text;
        text.reserve(bytes);
        for (auto& line : batch) text += line;
        write_all(STDOUT_FILENO, text);
      }
      batch.clear();
      {
        std::lock_guard lock(mutex_);
        delivered_ += count;
        // Counted until written, so the lines held here stay within the bound too.
        if (!sink_mode_) queued_bytes_ -= bytes;
        sending_ = false;
      }
      released_.notify_all();
      room_.notify_all();
      done_.notify_all();
      // Under load, collect lines for a moment without being marked idle: loggers then queue
      // without waking this thread for every line.
      if (!more) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static std::string left_out_line(std::uint64_t count) {
    return "[W] " + std::to_string(count) + (count == 1 ? " log line was" : " log lines were") +
           " left out here: the log came faster than it could be shown";
  }

  // False when the rest of the batch should be dropped: the sink is being released, or its
  // receiving end closed. A full channel is retried instead of awaited, so that no operation
  // of this thread is left pending on the channel (and its executor) when the sink goes.
  bool send(LogChannel& channel, std::string line) {
    for (;;) {
      if (!channel.is_open()) return false;
      if (channel.try_send(boost::system::error_code{}, line)) return true;
      std::unique_lock lock(mutex_);
      if (room_.wait_for(lock, std::chrono::milliseconds(1), [this] { return releasing_; })) {
        return false;
      }
    }
  }

  const bool sink_mode_;
  LogSink sink_;  // null once released
  std::atomic<bool> keep_ansi_colors_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::condition_variable room_;
  std::condition_variable released_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t left_out_ = 0;
  bool idle_ = false;
  bool sending_ = false;
  bool releasing_ = false;
};

thread_local HeldLog* held_here = nullptr;

std::once_flag install_once;
// Never destroyed: the delivery thread may outlive every other object of the process.
Delivery* installed = nullptr;

}  // namespace

bool EngineLogger::install(std::optional<LogSink> sink, bool keep_ansi_colors) {
  bool first = false;
  std::call_once(install_once, [&] {
    installed = new Delivery(sink, keep_ansi_colors);
    max_level.store(static_cast<int>(Level::info), std::memory_order_release);
    first = true;
  });
  if (first) return true;
  return sink && *sink && installed->attach(std::move(*sink), keep_ansi_colors);
}

void EngineLogger::release_sink() {
  if (enabled(Level::error)) installed->release();
}

bool EngineLogger::enabled(Level level) {
  return static_cast<int>(level) <= max_level.load(std::memory_order_acquire);
}

void EngineLogger::log(Level level, std::string_view target, std::string message) {
  if (!enabled(level)) return;
  if (held_here) {
    held_here->records_.push_back({level, std::string(target), std::move(message)});
    return;
  }
  if (!installed->has_sink()) {
    message += '\n';
    installed->push(std::move(message));
    return;
  }
  std::string line = "[";
  line += level_initial(level);
  line += "] ";
  line += installed->keep_ansi_colors() ? message : strip_ansi(message);
  installed->push(std::move(line));
}

HeldLog::Scope::Scope(HeldLog& held) : previous_(held_here) {
  held_here = &held;
}

HeldLog::Scope::~Scope() {
  held_here = previous_;
}

void HeldLog::release() {
  auto records = std::move(records_);
  records_.clear();
  for (auto& record : records) {
    EngineLogger::log(record.level, record.target, std::move(record.message));
  }
}

void EngineLogger::drain() {
  if (enabled(Level::error)) installed->drain();
}

bool color_enabled() {
  static const bool enabled = [] {
    auto env = [](const char* name) { return std::getenv(name); };
    const char* force = env("CLICOLOR_FORCE");
    if (force && std::strcmp(force, "0") != 0) return true;
    if (!::isatty(STDOUT_FILENO)) return false;
    if (env("NO_COLOR")) return false;
    const char* term = env("TERM");
    if (!term || std::strcmp(term, "dumb") == 0) return false;
    const char* clicolor = env("CLICOLOR");
    return !(clicolor && std::strcmp(clicolor, "0") == 0);
  }();
  return enabled;
}

void append_styled(std::string& out, std::string_view text, Color color) {
  if (!color_enabled()) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += std::to_string(static_cast<int>(color));
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

std::string style(std::string_view text, Color color) {
  std::string out;
  append_styled(out, text, color);
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    if (kind == '[') {  // CSI: parameters, intermediates, one final byte
      std::size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f)
        ++j;
      i = j < text.size() ? j : text.size();
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\a' &&
             !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\'))
        ++j;
      i = (j < text.size() && text[j] == '\x1b') ? j + 1 : j;
    } else {
      i += 1;  // two-byte escape
    }
  }
  return out;
}

}  // namespace respondo
