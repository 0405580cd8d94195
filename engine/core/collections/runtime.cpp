// The running collections: bringing them in from the store or their seeds, carrying them over a
// reload, and writes whose changes reach the parsed copy in store order.
#include <cstdio>
#include <random>

#include <boost/asio/use_awaitable.hpp>

#include "engine/core/collections/collections_internal.hpp"
#include "engine/core/logger.hpp"
#include "engine/json/canonical.hpp"
#include "engine/lib/url.hpp"

namespace respondo::collections {
namespace {

// The store's own copy of a collection, parsed.
Result<std::shared_ptr<Table>> load_table(const state::Transaction& t,
                                          const CollectionConfig& collection) {
  // Rebuilds the table from the items alone: the ids are read from each item again, not from the
  // stored id space. One broken item fails the whole load instead of being dropped silently.
  const Spaces spaces(collection.name);
  auto table = std::make_shared<Table>();
  for (auto& [key, text] : t.scan(spaces.items)) {
    const auto seq = order_of(key);
    // With exceptions turned off, bad text yields a discarded value, which is tested below.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!seq || value.is_discarded() || !value.is_object()) {
      return make_error("collection " + collection.name + ": the state store holds a broken item " +
                        "under " + key);
    }
    auto item = make_item(std::move(value), collection);
    table->ids.emplace(item->id, *seq);
    table->order.emplace(*seq, std::move(item));
  }
  return table;
}

// A changed seed file, or a change in how items are read, seeds the collection again.
bool changed_shape(const CollectionConfig& before, const CollectionConfig& now) {
  // Only these four settings cause a new seeding. Changes to others, such as the path or the
  // relations, keep the stored items.
  return before.seed_digest != now.seed_digest || before.seed != now.seed ||
         before.id_field != now.id_field || before.singular != now.singular;
}

bool in_store(const state::Transaction& t, const CollectionConfig& collection) {
  // replace_items writes next_seq even for an empty list, so a collection whose items are all gone
  // still counts as stored and is not seeded again.
  return t.get(Spaces(collection.name).meta, "next_seq").has_value();
}

}  // namespace

std::string new_uuid() {
  // One generator for each thread, so concurrent calls need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t a = random(), b = random();
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(a >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// The text is written and the id read before the value is moved into the item. The id stays empty
// for a singular collection, and where the field is missing or has no id text.
ItemPtr make_item(nlohmann::json value, const CollectionConfig& collection) {
  auto item = std::make_shared<Item>();
  item->text = json::write_canonical(value);
  if (!collection.singular) {
    if (const auto it = value.find(collection.id_field); it != value.end()) {
      item->id = id_text(*it).value_or("");
    }
  }
  item->value = std::move(value);
  return item;
}

Spaces::Spaces(std::string_view name)
    : items("collection:" + std::string(name)), ids(items + ":ids"), meta(items + ":meta") {}

// Zero-padded to 16 hex digits so that keys sort as text in the order of their numbers: 10 becomes
// `000000000000000a`, 255 becomes `00000000000000ff`. The buffer has one more byte for the
// terminator.
std::string order_key(std::uint64_t seq) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(seq));
  return text;
}

// The reverse of order_key. Exactly 16 digits are accepted, which fill 64 bits and so cannot
// overflow; another length or a character that is not hex gives nothing.
std::optional<std::uint64_t> order_of(std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  std::uint64_t seq = 0;
  for (char c : key) {
    const int digit = url::hex_value(c);
    if (digit < 0) return std::nullopt;
    seq = seq * 16 + static_cast<std::uint64_t>(digit);
  }
  return seq;
}

// Gives the fallback when the entry is missing, empty, longer than the 20 digits of the largest
// 64-bit number, or holds anything but digits.
std::uint64_t meta_number(const state::Transaction& t, const Spaces& spaces, std::string_view key,
                          std::uint64_t fallback) {
  const auto text = t.get(spaces.meta, key);
  if (!text || text->empty() || text->size() > 20) return fallback;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Writes the store and builds the matching table side by side, then hands over the table as one
// change, which replaces the old one whole in apply. In a collection that is not singular each
// value must already carry the id field, since it is read through a const reference that cannot
// add it.
void replace_items(state::Transaction& t, const CollectionConfig& collection,
                   const nlohmann::json& items, Changes& changes) {
  const Spaces spaces(collection.name);
  t.clear(spaces.items);
  t.clear(spaces.ids);
  t.clear(spaces.meta);
  auto table = std::make_shared<Table>();
  std::uint64_t seq = 0, next_id = 1;
  const auto add = [&](const nlohmann::json& value) {
    auto item = make_item(value, collection);
    const std::string key = order_key(seq);
    t.put(spaces.items, key, item->text);
    if (!collection.singular) {
      t.put(spaces.ids, item->id, key);
      // Keeps next_id above the highest numeric id: ids 3, 7 and 5 leave 8. Ids that are not
      // numbers do not move it.
      if (const auto n = id_number(value[collection.id_field])) next_id = std::max(next_id, *n + 1);
    }
    // The id is recorded first, because the next line moves the item away.
    table->ids.emplace(item->id, seq);
    table->order.emplace(seq++, std::move(item));
  };
  if (collection.singular) {
    add(items);
  } else {
    for (const auto& value : items) add(value);
  }
  // Written even when nothing was added; in_store looks for this entry.
  t.put(spaces.meta, "next_seq", std::to_string(seq));
  t.put(spaces.meta, "next_id", std::to_string(next_id));
  changes.push_back({collection.name, std::move(table), {}});
}

void seed(state::Transaction& t, const CollectionConfig& collection, Changes& changes) {
  static const nlohmann::json none = nlohmann::json::array();
  replace_items(t, collection, collection.seed_value ? *collection.seed_value : none, changes);
}

// Brings in all collections through a single write, so the tables are filled by apply like any
// later change. A collection already in the store is loaded and its seed ignored; an error in one
// fails the opening.
boost::asio::awaitable<Result<std::shared_ptr<Runtime>>> Runtime::open(
    std::shared_ptr<const CollectionsConfig> config, std::shared_ptr<state::Store> store) {
  auto runtime = std::shared_ptr<Runtime>(new Runtime(std::move(store)));
  runtime->config_ = config;
  // Named first: g++ 12 destroys a temporary made inside a co_await expression twice.
  // What a restart found in the store, for the log: the summary counts the seeds.
  auto found = std::make_shared<std::vector<std::string>>();
  WriteBody bring = [config, found](state::Transaction& t,
                                    Changes& changes) -> Result<std::string> {
    for (const auto& collection : config->list) {
      if (!in_store(t, collection)) {
        seed(t, collection, changes);
        continue;
      }
      auto table = load_table(t, collection);
      if (!table) return std::move(table).take_error();
      const std::size_t n = (*table)->order.size();
      found->push_back("[collection] " + collection.url_path + " continues from the state store (" +
                       std::to_string(n) + (n == 1 ? " item)" : " items)"));
      changes.push_back({collection.name, std::move(*table), {}});
    }
    return std::string();
  };
  auto brought = co_await runtime->write(std::move(bring));
  if (!brought) co_return std::move(brought).take_error();
  for (auto& line : *found) log_info(target::config, std::move(line));
  co_return runtime;
}

// Keeps the running object and its tables across a reload. A collection in both configurations,
// stored and of the same shape, adds no change, so its parsed copy simply goes on. The store
// passed in is used only when nothing is running yet.
boost::asio::awaitable<Result<std::shared_ptr<Runtime>>> Runtime::carry(
    std::shared_ptr<Runtime> running, std::shared_ptr<const CollectionsConfig> config,
    std::shared_ptr<state::Store> store) {
  if (!running) co_return co_await open(std::move(config), std::move(store));
  const auto before = running->config();
  auto reseeded = std::make_shared<std::vector<std::string>>();
  WriteBody bring = [before, config, reseeded](state::Transaction& t,
                                               Changes& changes) -> Result<std::string> {
    for (const auto& collection : config->list) {
      const CollectionConfig* old = find_collection(*before, collection.name);
      if (!in_store(t, collection) || (old && changed_shape(*old, collection))) {
        seed(t, collection, changes);
        if (old) reseeded->push_back(collection.name);
      } else if (!old) {
        // New to the configuration but already in the store: its items are picked up again instead
        // of being seeded.
        auto table = load_table(t, collection);
        if (!table) return std::move(table).take_error();
        changes.push_back({collection.name, std::move(*table), {}});
      }
    }
    return std::string();
  };
  auto carried = co_await running->write(std::move(bring));
  if (!carried) co_return std::move(carried).take_error();
  {
    // Swapped only after the write has succeeded, so a failed reload keeps the old configuration.
    // The exclusive lock matches the shared one in config().
    std::unique_lock lock(running->mutex_);
    running->config_ = config;
  }
  for (const auto& name : *reseeded) {
    const CollectionConfig* collection = find_collection(*config, name);
    log_info(target::config, "[collection] " + collection->url_path + " seeded again from " +
                                 collection->seed_path + " (the file changed)");
  }
  co_return running;
}

boost::asio::awaitable<Result<std::string>> Runtime::write(WriteBody body) {
  // Shared by the two callbacks below. The version stays empty if the store never got as far as
  // running the update.
  struct Pending {
    std::optional<std::uint64_t> version;
    Changes changes;
  };
  auto pending = std::make_shared<Pending>();
  // The coroutine keeps the runtime alive until it resumes, after the completion; the store's
  // own callbacks only point to it. Were they to hold it, the runtime (and with it the store)
  // could end on the store's thread, which cannot wait for itself.
  const auto keep = shared_from_this();
  Runtime* self = this;
  auto start = [self, pending, body = std::move(body)](state::Completion done) mutable {
    self->store_->update(
        [self, pending, body](state::Transaction& t) -> Result<std::string> {
          // Updates run one at a time, so the versions follow their order.
          pending->version = self->next_version_.fetch_add(1);
          pending->changes.clear();
          Result<std::string> result = make_error("");
          // An exception from the body becomes an ordinary error here, so it does not escape into
          // the store.
          try {
            result = body(t, pending->changes);
          } catch (const std::exception& e) {
            result = make_error(std::string("collections: ") + e.what());
          }
          if (!result) pending->changes.clear();
          return result;
        },
        [self, pending, done = std::move(done)](Result<std::string> result) {
          // A failed write still hands in its version, with no changes: apply goes strictly by
          // number, and a gap would hold up all later writes. The changes are applied before done
          // is called, so a caller that resumes can already read its own write.
          self->apply(pending->version, result ? std::move(pending->changes) : Changes{});
          done(std::move(result));
        });
  };
  co_return co_await state::detail::complete_on_caller(std::move(start),
                                                       boost::asio::use_awaitable);
}

// Completions may arrive out of order, so each is parked until its number comes up. With applied_
// at 5, version 6 waits; once 5 arrives both are applied and applied_ becomes 7. The exclusive
// lock lets readers see a write whole or not at all.
void Runtime::apply(std::optional<std::uint64_t> version, Changes changes) {
  if (!version) return;
  std::unique_lock lock(mutex_);
  parked_.emplace(*version, std::move(changes));
  while (!parked_.empty() && parked_.begin()->first == applied_) {
    for (auto& change : parked_.begin()->second) {
      Table& table = tables_[change.collection];
      // A whole table replaces the old one first; single puts then go on top of it.
      if (change.table) table = std::move(*change.table);
      for (auto& [seq, item] : change.puts) {
        const auto at = table.order.find(seq);
        if (at != table.order.end()) {
          const auto id = table.ids.find(at->second->id);
          // The old id is removed only while it still points to this item, because an earlier put
          // may have reassigned it. When items 1 and 2 swap the ids a and b, the first put points
          // b to 1, and the second must leave that entry alone.
          if (id != table.ids.end() && id->second == seq) table.ids.erase(id);
        }
        if (item) {
          table.ids.insert_or_assign(item->id, seq);
          table.order.insert_or_assign(seq, std::move(item));
        } else if (at != table.order.end()) {
          // A put without an item is a deletion; for an unknown sequence number it does nothing.
          table.order.erase(at);
        }
      }
    }
    parked_.erase(parked_.begin());
    ++applied_;
  }
}

// Takes no lock itself. The caller holds the read lock for as long as it uses the pointer, since
// apply changes tables in place.
const Table* Runtime::table(std::string_view name) const {
  const auto at = tables_.find(name);
  return at == tables_.end() ? nullptr : &at->second;
}

// Returns a shared pointer, so the caller's configuration stays valid after a reload puts another
// in its place.
std::shared_ptr<const CollectionsConfig> Runtime::config() const {
  std::shared_lock lock(mutex_);
  return config_;
}

}  // namespace respondo::collections
