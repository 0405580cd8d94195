// What every request of one running engine shares: an immutable snapshot behind a lock held
// only to copy or replace the pointer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "engine/core/config.hpp"
#include "engine/core/journal.hpp"
#include "engine/core/server_middleware.hpp"
#include "engine/core/streams/hub.hpp"
#include "engine/state/store.hpp"

namespace respondo {

namespace collections {
class Runtime;
}

struct AppState {
  Config config;
  std::optional<Middleware> middleware;  // shares the compiled script between copies
  // The running collections; a reload hands them on to the next state.
  std::shared_ptr<collections::Runtime> collections;
  // What outlives a request and a reload: collections, sequences, scenarios, counters.
  std::shared_ptr<state::Store> store;
};

class SharedState {
 public:
  explicit SharedState(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

  // The request's own copy: it keeps seeing this state even when the shared one is replaced.
  std::shared_ptr<const AppState> load() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // A whole new state (a reload): requests that already took the old one keep it.
  void replace(std::shared_ptr<const AppState> state) {
    {
      std::lock_guard lock(mutex_);
      state_.swap(state);
    }
    // `state` holds the old one now, freed outside the lock.
  }

  // Read-modify-write in one critical section, so concurrent changes apply one after another.
  template <class Change>
  std::shared_ptr<const AppState> update(Change&& change) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<AppState>(*state_);
    change(*next);
    state_ = next;
    return next;
  }

  // Outlives state changes, so a test sees every request of the running engine.
  Journal journal;
  // Counters, sequence positions and scenario states; kept across reloads.
  std::shared_ptr<state::Store> store;
  // The open streams by path, for pushes; streams outlive reloads too.
  const std::shared_ptr<StreamHub> streams = std::make_shared<StreamHub>();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
};

}  // namespace respondo
