// What the engine is doing, as the window shows it: the engine runner reports each change from
// the run time, and the window's parts hear of it on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/lib/routes.hpp"

namespace respondo::console {

enum class EngineState { starting, listening, restarting, stopped };

struct EngineEvent {
  EngineState state = EngineState::starting;
  std::string url;         // listening: where, as "http://host:port"
  std::uint16_t port = 0;  // listening
  std::string reason;      // stopped: why, as the engine put it
  Routes routes;           // listening: the paths of this start
  // Listening after a reload (--watch): its time ("14:02:03 UTC"). A failed reload keeps
  // the engine as it was, with the routes it had; `reason` says why.
  std::string reload_time{};
  bool reload_failed = false;
};

class EngineStatus {
 public:
  // The console's one status; never destroyed (reports may come until the process ends).
  static EngineStatus& shared();

  using Listener = std::function<void(const EngineEvent&)>;

  // Any thread, never waiting for the window: keeps the event and has the UI thread tell the
  // listeners, in the order of the reports.
  void report(const EngineEvent& event);

  // UI thread (or before the window exists).
  EngineEvent current() const;
  // UI thread: `listener` hears every later event. The returned number removes it again.
  int listen(Listener listener);
  void forget(int listener);

  // Requests the engines have served so far; zero until the window's builder sets the source.
  std::uint64_t requests_served() const { return served_source_ ? served_source_() : 0; }
  void requests_served_from(std::uint64_t (*source)()) { served_source_ = source; }

  // Runs the listeners for the events reported so far; the toolkit calls it on the UI thread.
  void deliver();

 private:
  mutable std::mutex mutex_;
  EngineEvent current_;
  std::vector<EngineEvent> pending_;
  bool posted_ = false;
  std::vector<std::pair<int, Listener>> listeners_;
  int next_listener_ = 0;
  std::uint64_t (*served_source_)() = nullptr;
};

// "starting", "listening on URL", "restarting", "stopped: reason".
std::string describe(const EngineEvent& event);

}  // namespace respondo::console
