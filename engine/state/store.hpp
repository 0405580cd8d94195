// The state store: what outlives a request and must survive a reload (collections, sequence
// positions, scenario states, counters). Entries are strings under a key inside a named space.
// Reads and updates run as whole transactions; an update is atomic, and with a file behind the
// store it is durable before its completion is called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "engine/lib/result.hpp"

namespace respondo::state {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Space = std::map<std::string, std::string, std::less<>>;
using Spaces = std::map<std::string, Space, std::less<>>;

// What a transaction body sees: the committed state with its own changes laid over it.
class Transaction {
 public:
  // Over `parent`, when given, rather than over the committed state alone: the updates of one
  // group commit each see the ones before them.
  explicit Transaction(const Spaces& committed, const Transaction* parent = nullptr)
      : committed_(committed), parent_(parent) {}

  std::optional<std::string_view> get(std::string_view space, std::string_view key) const;
  // Every entry of a space in key order.
  Entries scan(std::string_view space) const;
  std::size_t size(std::string_view space) const;
  void put(std::string_view space, std::string key, std::string value);
  void erase(std::string_view space, std::string_view key);
  // Removes every entry of the space.
  void clear(std::string_view space);

  // The changes: per space, whether it was cleared first, then each key's new value or none.
  struct SpaceChanges {
    bool cleared = false;
    std::map<std::string, std::optional<std::string>, std::less<>> keys;
  };
  const std::map<std::string, SpaceChanges, std::less<>>& changes() const { return changes_; }
  bool changed() const { return !changes_.empty(); }
  // Lays another transaction's changes over this one's.
  void merge(const Transaction& child);

 private:
  // The entry as the layers below this transaction's own changes see it.
  std::optional<std::string_view> below(std::string_view space, std::string_view key) const;
  void scan_below(std::string_view space, Space& out) const;
  const Spaces& committed_;
  const Transaction* parent_;
  std::map<std::string, SpaceChanges, std::less<>> changes_;
};

// Applies a transaction's changes to a copy of the state.
void apply_changes(Spaces& spaces, const Transaction& transaction);

// A body's value: what the caller answers with. An error rolls the transaction back.
using ReadBody = std::function<Result<std::string>(const Transaction&)>;
using UpdateBody = std::function<Result<std::string>(Transaction&)>;
// Called once, on a thread of the store: it must not wait, only hand the result on.
using Completion = std::function<void(Result<std::string>)>;

class Store {
 public:
  virtual ~Store() = default;
  // Runs `body` over the committed state.
  virtual void read(ReadBody body, Completion done) = 0;
  // Runs `body`, one update at a time; its changes are kept (committed to the file, when there
  // is one) before `done` gets its value. A body that fails changes nothing. The completions
  // are called in the order in which the bodies ran.
  virtual void update(UpdateBody body, Completion done) = 0;
  // What the store is, for the summary ("in memory", "respondo-state.sqlite3").
  virtual std::string describe() const = 0;
};

struct StoreOptions {
  // Empty: in memory, empty at every start. Else an SQLite file, created when missing.
  std::string path;
};

Result<std::shared_ptr<Store>> open_store(const StoreOptions& options);

namespace detail {
// Starts the store call with a completion that hands the result to the caller's executor.
template <class Start, class Token>
auto complete_on_caller(Start start, Token&& token) {
  return boost::asio::async_initiate<Token, void(Result<std::string>)>(
      [](auto handler, Start start) {
        auto work = boost::asio::make_work_guard(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(Completion([shared, work = std::move(work)](Result<std::string> result) mutable {
          auto executor = work.get_executor();
          boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
          work.reset();
        }));
      },
      token, std::move(start));
}
}  // namespace detail

// `co_await state::read(store, body, use_awaitable)`: resumes on the caller's executor.
template <class Token>
auto read(Store& store, ReadBody body, Token&& token) {
  return detail::complete_on_caller(
      [&store, body = std::move(body)](Completion done) mutable {
        store.read(std::move(body), std::move(done));
      },
      std::forward<Token>(token));
}

template <class Token>
auto update(Store& store, UpdateBody body, Token&& token) {
  return detail::complete_on_caller(
      [&store, body = std::move(body)](Completion done) mutable {
        store.update(std::move(body), std::move(done));
      },
      std::forward<Token>(token));
}

}  // namespace respondo::state
