#include "console/app/engine_status.hpp"

#include <algorithm>

#include <FL/Fl.H>

namespace respondo::console {

namespace {
void deliver_status(void* status) {
  static_cast<EngineStatus*>(status)->deliver();
}
}  // namespace

void EngineStatus::report(const EngineEvent& event) {
  std::lock_guard lock(mutex_);
  current_ = event;
  pending_.push_back(event);
  // One wake-up for the events that arrive before the UI thread has taken them; when the
  // toolkit could not queue it, the next report tries again.
  if (!posted_) posted_ = Fl::awake(deliver_status, this) == 0;
}

EngineEvent EngineStatus::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

EngineStatus& EngineStatus::shared() {
  static auto* status = new EngineStatus();
  return *status;
}

int EngineStatus::listen(Listener listener) {
  listeners_.emplace_back(++next_listener_, std::move(listener));
  return next_listener_;
}

void EngineStatus::forget(int listener) {
  std::erase_if(listeners_, [listener](const auto& entry) { return entry.first == listener; });
}

void EngineStatus::deliver() {
  std::vector<EngineEvent> events;
  {
    std::lock_guard lock(mutex_);
    events.swap(pending_);
    posted_ = false;
  }
  for (const auto& event : events) {
    // A listener may add or remove listeners: a removed one is not called any more.
    std::vector<int> ids;
    for (const auto& entry : listeners_) ids.push_back(entry.first);
    for (const int id : ids) {
      auto found = std::find_if(listeners_.begin(), listeners_.end(),
                                [id](const auto& entry) { return entry.first == id; });
      if (found == listeners_.end()) continue;
      const Listener listener = found->second;
      listener(event);
    }
  }
}

std::string describe(const EngineEvent& event) {
  switch (event.state) {
    case EngineState::starting:
      return "starting";
    case EngineState::listening:
      if (event.reload_failed) {
        return "listening on " + event.url + ", reload failed at " + event.reload_time + ": " +
               event.reason;
      }
      if (!event.reload_time.empty()) {
        return "listening on " + event.url + ", reloaded at " + event.reload_time;
      }
      return "listening on " + event.url;
    case EngineState::restarting:
      return "restarting";
    case EngineState::stopped:
      return "stopped: " + event.reason;
  }
  return {};
}

}  // namespace respondo::console
