/*
 * Lays a transaction's uncommitted changes over the committed spaces, and provides the store that
 * lives only in memory. A lookup tries the transaction's own changes first, then its parent when
 * it has one, otherwise the committed maps, which a transaction only reads. The changes reach
 * those maps through apply_changes, once the body has succeeded. Views returned by a lookup point
 * into these maps, so they hold only while the entry is left alone.
 */
#include "engine/state/store.hpp"

#include <mutex>
#include <shared_mutex>

#include "engine/state/sqlite_store.hpp"

namespace respondo::state {

std::optional<std::string_view> Transaction::below(std::string_view space,
                                                   std::string_view key) const {
  // The parent's own lookup goes on down to the committed state, so only a transaction without a
  // parent reads committed_ itself.
  if (parent_) return parent_->get(space, key);
  const auto s = committed_.find(space);
  if (s == committed_.end()) return std::nullopt;
  const auto e = s->second.find(key);
  if (e == s->second.end()) return std::nullopt;
  return std::string_view(e->second);
}

std::optional<std::string_view> Transaction::get(std::string_view space,
                                                 std::string_view key) const {
  if (const auto c = changes_.find(space); c != changes_.end()) {
    if (const auto k = c->second.keys.find(key); k != c->second.keys.end()) {
      // A key without a value was erased here. The search must stop, or the value below would come
      // back.
      if (!k->second) return std::nullopt;
      return std::string_view(*k->second);
    }
    // After a clear only keys written since then exist, and those were looked up above.
    if (c->second.cleared) return std::nullopt;
  }
  return below(space, key);
}

void Transaction::scan_below(std::string_view space, Space& out) const {
  if (parent_) {
    for (auto& [key, value] : parent_->scan(space)) out.emplace(std::move(key), std::move(value));
    return;
  }
  if (const auto s = committed_.find(space); s != committed_.end()) out = s->second;
}

Entries Transaction::scan(std::string_view space) const {
  const auto c = changes_.find(space);
  Entries entries;
  if (c == changes_.end() && !parent_) {
    // Nothing laid over the committed space: no copy of a map first.
    if (const auto s = committed_.find(space); s != committed_.end()) {
      entries.assign(s->second.begin(), s->second.end());
    }
    return entries;
  }
  // Example: with a=1 and b=2 below, and changes that erase a and put c=3, the merged map ends as
  // b=2, c=3. A cleared space starts from an empty map instead.
  Space merged;
  if (c == changes_.end() || !c->second.cleared) scan_below(space, merged);
  if (c != changes_.end()) {
    for (const auto& [key, value] : c->second.keys) {
      if (value) {
        merged.insert_or_assign(key, *value);
      } else {
        merged.erase(key);
      }
    }
  }
  // The map is sorted, which gives the key order. Values are moved out, while keys are const
  // inside a map and are copied.
  entries.assign(std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  return entries;
}

std::size_t Transaction::size(std::string_view space) const {
  if (changes_.find(space) == changes_.end() && !parent_) {
    const auto s = committed_.find(space);
    return s == committed_.end() ? 0 : s->second.size();
  }
  // The counts cannot simply be added: a put may replace an entry below, and an erase may name a
  // key that was not there.
  return scan(space).size();
}

void Transaction::put(std::string_view space, std::string key, std::string value) {
  auto c = changes_.find(space);
  if (c == changes_.end()) c = changes_.emplace(std::string(space), SpaceChanges{}).first;
  c->second.keys.insert_or_assign(std::move(key), std::move(value));
}

void Transaction::erase(std::string_view space, std::string_view key) {
  auto c = changes_.find(space);
  if (c == changes_.end()) c = changes_.emplace(std::string(space), SpaceChanges{}).first;
  // Recorded without checking that the key exists below; apply_changes skips an erase that finds
  // nothing.
  c->second.keys.insert_or_assign(std::string(key), std::nullopt);
}

void Transaction::clear(std::string_view space) {
  auto c = changes_.find(space);
  if (c == changes_.end()) c = changes_.emplace(std::string(space), SpaceChanges{}).first;
  c->second.cleared = true;
  // Earlier puts and erases are covered by the clear. Later ones gather in `keys` again and apply
  // after it.
  c->second.keys.clear();
}

void Transaction::merge(const Transaction& child) {
  for (const auto& [space, theirs] : child.changes_) {
    auto& mine = changes_[space];
    if (theirs.cleared) {
      // The child ran later, so its clear also drops what was gathered here: a put of a, merged
      // with a clear and a put of b, leaves a clear and b.
      mine.cleared = true;
      mine.keys.clear();
    }
    for (const auto& [key, value] : theirs.keys) mine.keys.insert_or_assign(key, value);
  }
}

void apply_changes(Spaces& spaces, const Transaction& transaction) {
  for (const auto& [name, change] : transaction.changes()) {
    auto s = spaces.find(name);
    if (s == spaces.end()) s = spaces.emplace(name, Space{}).first;
    if (change.cleared) s->second.clear();
    for (const auto& [key, value] : change.keys) {
      if (value) {
        s->second.insert_or_assign(key, *value);
      } else if (const auto e = s->second.find(key); e != s->second.end()) {
        s->second.erase(e);
      }
    }
    // An emptied space is dropped, as readers treat a missing space and an empty one alike.
    if (s->second.empty()) spaces.erase(s);
  }
}

namespace {

// In memory only: every start begins empty. Updates run under the lock, one at a time.
class MemoryStore final : public Store {
 public:
  void read(ReadBody body, Completion done) override {
    // The lambda limits the shared lock to the body, so the completion runs after it is released.
    auto result = [&] {
      std::shared_lock lock(mutex_);
      return body(Transaction(spaces_));
    }();
    done(std::move(result));
  }

  // The completion runs under the lock too, so completions come in the order of the updates,
  // as the file store's do.
  void update(UpdateBody body, Completion done) override {
    std::unique_lock lock(mutex_);
    Transaction transaction(spaces_);
    auto value = body(transaction);
    // When the body fails, its changes vanish with the local transaction and spaces_ stays as it
    // was.
    if (value.ok()) apply_changes(spaces_, transaction);
    done(std::move(value));
  }

  std::string describe() const override { return "in memory"; }

 private:
  std::shared_mutex mutex_;
  Spaces spaces_;
};

}  // namespace

Result<std::shared_ptr<Store>> open_store(const StoreOptions& options) {
  if (options.path.empty()) return std::shared_ptr<Store>(std::make_shared<MemoryStore>());
  return open_sqlite_store(options.path);
}

}  // namespace respondo::state
