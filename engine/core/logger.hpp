// The process-wide engine logger: records (level, target, message) become lines that go either
// into the caller's log sink or, without one, to standard output. Also the colour styler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/log_sink.hpp"

namespace respondo {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

enum class Color { green = 32, yellow = 33, magenta = 35, cyan = 36 };

namespace target {
inline constexpr std::string_view app = "respondo::core::app";
inline constexpr std::string_view server = "respondo::core::server";
inline constexpr std::string_view config = "respondo::core::config";
}  // namespace target

class EngineLogger {
 public:
  // First call wins; returns false when a logger was already installed (the sink is released).
  // A logger installed with a sink whose sink was released takes the new sink (true).
  static bool install(std::optional<LogSink> sink, bool keep_ansi_colors);
  // Stops delivering to the sink and lets go of it: once this returns, the delivery thread no
  // longer touches the channel, so its owner may destroy the channel's executor. Lines not yet
  // delivered, and lines logged until a sink is installed again, are dropped.
  static void release_sink();

  static bool enabled(Level level);
  // The line is queued and delivered in logging order by one delivery thread. With a sink this
  // never waits: when the sink falls behind, the oldest waiting lines are left out and the sink
  // gets one line saying how many. Standard output is never given fewer lines: there the call
  // waits while the queue is full.
  static void log(Level level, std::string_view target, std::string message);
  static void flush() {}
  // Blocks until every queued line has been delivered (used before the process exits).
  static void drain();
};

// Records logged on one thread, kept back instead of output until it is known whether they
// should be: a reload shows the messages of its load only when it applies.
class HeldLog {
 public:
  // While a scope lives, this thread's records go into the held log. Never across a
  // suspension point: the coroutine may resume on another thread.
  class Scope {
   public:
    explicit Scope(HeldLog& held);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HeldLog* previous_;
  };

  // Logs the held records in their order and forgets them.
  void release();

 private:
  friend class EngineLogger;
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<Record> records_;
};

inline void log_info(std::string_view target, std::string message) {
  EngineLogger::log(Level::info, target, std::move(message));
}
inline void log_warn(std::string_view target, std::string message) {
  EngineLogger::log(Level::warn, target, std::move(message));
}
inline void log_error(std::string_view target, std::string message) {
  EngineLogger::log(Level::error, target, std::move(message));
}

// Colour is decided once per process from the terminal and NO_COLOR/TERM/CLICOLOR(_FORCE).
bool color_enabled();
std::string style(std::string_view text, Color color);
void append_styled(std::string& out, std::string_view text, Color color);
// Removes ANSI escape sequences (CSI sequences such as ESC [ 3 2 m, and two-byte escapes).
std::string strip_ansi(std::string_view text);

}  // namespace respondo
