// The running collections: the state store that keeps them and a parsed copy of what it
// committed, read by answers without waiting for the store. Writes run as store updates; each
// update's changes reach the parsed copy in the order of the updates, before its answer goes out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <toml++/toml.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/core/collections/collections_config.hpp"
#include "engine/core/sources/configure.hpp"
#include "engine/state/store.hpp"

namespace respondo::collections {

// Reading the configuration (collections_config.cpp).
Result<void> read_config(const toml::table& doc, Config& config, const std::string& file);
Result<void> check(const Config& config);
void summary(const Config& config, SummaryPlace place, std::vector<std::string>& records);
// A whole number id (also one written as a string of digits).
std::optional<std::uint64_t> id_number(const nlohmann::json& id);
// Gives items without an id one; an item that is not an object or repeats an id is an error.
Result<void> fill_ids(nlohmann::json& items, const CollectionConfig& collection,
                      const std::string& where);
std::string new_uuid();

struct Item {
  nlohmann::json value;
  std::string text;  // the canonical form, as answers send it
  std::string id;    // id_text of its id
};
using ItemPtr = std::shared_ptr<const Item>;
ItemPtr make_item(nlohmann::json value, const CollectionConfig& collection);

// One collection's committed items in creation order (a singular one's object is at 0).
struct Table {
  std::map<std::uint64_t, ItemPtr> order;
  std::unordered_map<std::string, std::uint64_t> ids;
};

// What one update did to the parsed copy.
struct Change {
  std::string collection;
  std::shared_ptr<Table> table;                         // when set, replaces the collection
  std::vector<std::pair<std::uint64_t, ItemPtr>> puts;  // a null item erases
};
using Changes = std::vector<Change>;

// Where a collection lives in the store: its items under an order-keeping key, its ids, its
// counters.
struct Spaces {
  explicit Spaces(std::string_view name);
  std::string items, ids, meta;
};
std::string order_key(std::uint64_t seq);
std::optional<std::uint64_t> order_of(std::string_view key);
std::uint64_t meta_number(const state::Transaction& t, const Spaces& spaces, std::string_view key,
                          std::uint64_t fallback);

// Puts `items` (checked, with ids) in place of what the collection holds.
void replace_items(state::Transaction& t, const CollectionConfig& collection,
                   const nlohmann::json& items, Changes& changes);
void seed(state::Transaction& t, const CollectionConfig& collection, Changes& changes);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Brings every collection in from the engine's store: from the store when it has it, else
  // from its seed.
  static boost::asio::awaitable<Result<std::shared_ptr<Runtime>>> open(
      std::shared_ptr<const CollectionsConfig> config, std::shared_ptr<state::Store> store);
  // For a reload: the running collections carry on; a new collection or a changed seed is
  // seeded (and logged). Without a runtime yet, opens one.
  static boost::asio::awaitable<Result<std::shared_ptr<Runtime>>> carry(
      std::shared_ptr<Runtime> running, std::shared_ptr<const CollectionsConfig> config,
      std::shared_ptr<state::Store> store);

  // Runs `body` as one store update; its changes are in the parsed copy when this resumes.
  using WriteBody = std::function<Result<std::string>(state::Transaction&, Changes&)>;
  boost::asio::awaitable<Result<std::string>> write(WriteBody body);

  // Reading the parsed copy: hold the lock while using what `table` gives.
  std::shared_lock<std::shared_mutex> read_lock() const { return std::shared_lock(mutex_); }
  const Table* table(std::string_view name) const;

  std::shared_ptr<const CollectionsConfig> config() const;
  state::Store& store() { return *store_; }

 private:
  explicit Runtime(std::shared_ptr<state::Store> store) : store_(std::move(store)) {}
  void apply(std::optional<std::uint64_t> version, Changes changes);

  std::shared_ptr<state::Store> store_;
  std::atomic<std::uint64_t> next_version_{0};
  mutable std::shared_mutex mutex_;
  std::map<std::string, Table, std::less<>> tables_;
  std::uint64_t applied_ = 0;                        // under mutex_
  std::map<std::uint64_t, Changes> parked_;          // updates that finished before an earlier one
  std::shared_ptr<const CollectionsConfig> config_;  // under mutex_
};

}  // namespace respondo::collections
