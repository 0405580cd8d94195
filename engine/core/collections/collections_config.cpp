// Reading [collections] and [state]: the three forms of a collection, its seed (JSON, JSON5 or
// CSV, through the engine's own readers) and the checks across collections.
#include "engine/core/collections/collections_config.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "engine/core/collections/collections_internal.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/configure.hpp"
#include "engine/json/csv.hpp"
#include "engine/json/json5.hpp"
#include "engine/lib/fd_io.hpp"

namespace respondo {

// A linear search by exact, case-sensitive name. The result points into `config.list` and is valid
// only as long as that list is neither changed nor destroyed; null means there is no such
// collection.
const CollectionConfig* find_collection(const CollectionsConfig& config, std::string_view name) {
  for (const auto& collection : config.list) {
    if (collection.name == name) return &collection;
  }
  return nullptr;
}

// The unsigned test comes first because nlohmann also reports unsigned values as integers, and
// reading one above the int64 range as signed would turn it negative. A float such as 1.0 yields
// nothing.
std::optional<std::string> id_text(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return std::nullopt;
}

namespace collections {

// Finds the number in an id so that numbering can continue after it. Both 7 and "007" give 7;
// negative numbers, floats and other text give nothing.
std::optional<std::uint64_t> id_number(const nlohmann::json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) {
    const auto n = id.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    // The longest text let through has 19 digits, at most 9999999999999999999, which fits in 64
    // bits, so `stoull` below cannot throw for range.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(s);
  }
  return std::nullopt;
}

// Works in two passes over `items`, changing them in place. The first finds the highest numeric
// id, the second fills the gaps and checks the result. With the ids 3, none, "7", none, `next`
// becomes 8 and the gaps get 8 and 9. On an error, items already passed keep the ids they were
// given, so callers should drop the value.
Result<void> fill_ids(nlohmann::json& items, const CollectionConfig& collection,
                      const std::string& where) {
  std::uint64_t next = 1;
  std::set<std::string> seen;
  for (const auto& item : items) {
    // On a value that is not an object `find` returns the end, so this pass steps over such items
    // and leaves it to the next one to report them.
    if (const auto it = item.find(collection.id_field); it != item.end()) {
      if (const auto n = id_number(*it)) next = std::max(next, *n + 1);
    }
  }
  std::size_t index = 0;
  for (auto& item : items) {
    ++index;
    if (!item.is_object()) {
      return make_error(where + "item " + std::to_string(index) + " is not an object");
    }
    auto it = item.find(collection.id_field);
    // A null id counts as missing and is overwritten.
    if (it == item.end() || it->is_null()) {
      item[collection.id_field] =
          collection.id_kind == IdKind::uuid ? nlohmann::json(new_uuid()) : nlohmann::json(next++);
      // When the field was absent `it` is the end iterator, so it has to be looked up again before
      // it is read below.
      it = item.find(collection.id_field);
    }
    const auto text = id_text(*it);
    if (!text) {
      return make_error(where + "item " + std::to_string(index) + " has the id " + it->dump() +
                        ": an id is a string or a whole number");
    }
    // Ids are compared in their text form, the one a URL carries, so the number 1 and the string
    // "1" count as a repeat.
    if (!seen.insert(*text).second) {
      return make_error(where + "item " + std::to_string(index) + " repeats the id " + *text);
    }
  }
  return {};
}

}  // namespace collections

namespace {

// Accepts the characters a URL may carry without percent-encoding, since the name becomes part of
// the collection's path. The ranges are spelled out so that the locale has no influence.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '~';
  });
}

// With the data directory `data`, `users.json` becomes `data/users.json`; a name starting with `/`
// is kept as it is, as is any name when no directory is set.
std::string join_data_dir(const Config& config, const std::string& file) {
  const auto& dir = config.url.data_dir;
  if (!dir || dir->empty() || file.starts_with('/')) return file;
  return *dir + (dir->ends_with('/') ? "" : "/") + file;
}

// The seed's document: JSON or JSON5, or a CSV file's records.
Result<nlohmann::json> read_seed_document(const std::string& path, const std::string& text) {
  // The ending is compared case-sensitively: `users.csv` is read as CSV, `users.CSV` as JSON.
  const bool csv = path.size() >= 4 && path.compare(path.size() - 4, 4, ".csv") == 0;
  if (!csv) {
    auto value = json::parse_json5(text);
    if (!value) return make_error(path + ": Invalid json content: " + value.error());
    return std::move(*value);
  }
  auto records = json::csv_to_records_json(text);
  if (!records.ok) return make_error(path + ": failed to analyze csv records - " + records.message);
  // The CSV reader returns JSON text with the rows under `records`, so it is parsed once more and
  // only that member is kept.
  return nlohmann::json::parse(records.json)["records"];
}

// Fills `seed_value` from the seed file. It relies on `seed_path`, `singular`, `id_field` and
// `id_kind` being set already, so it must run after the collection's own settings have been read.
Result<void> load_seed(CollectionConfig& collection, const std::string& file) {
  const std::string where = file + ": [collections] " + collection.name + ": ";
  // A collection without a seed starts as an empty array or object, so `seed_value` is never null
  // after a successful load.
  if (collection.seed.empty()) {
    collection.seed_value = std::make_shared<const nlohmann::json>(
        collection.singular ? nlohmann::json::object() : nlohmann::json::array());
    return {};
  }
  auto text = read_regular_file(collection.seed_path);
  if (!text) return make_error(where + collection.seed_path + ": " + text.error());
  // The digest is taken from the raw text, so a change in spacing alone also marks the file as
  // changed.
  collection.seed_digest = std::hash<std::string>{}(*text);
  auto document = read_seed_document(collection.seed_path, *text);
  if (!document) return make_error(where + document.error());
  nlohmann::json& value = *document;
  if (collection.singular) {
    if (!value.is_object()) {
      return make_error(where + collection.seed_path + ": a singular collection's seed is one " +
                        "JSON object, found " + std::string(value.type_name()));
    }
  } else {
    if (!value.is_array()) {
      return make_error(where + collection.seed_path + ": a seed is a JSON array of objects, " +
                        "found " + std::string(value.type_name()));
    }
    if (auto r = collections::fill_ids(value, collection, where + collection.seed_path + ": ");
        !r) {
      return r;
    }
  }
  // From here on the seed is immutable, and copies of the configuration share it instead of
  // duplicating the items.
  collection.seed_value = std::make_shared<const nlohmann::json>(std::move(value));
  return {};
}

// Checks the form of the entries only. Whether a parent exists is left to `check_relations`, since
// the parent may come later in the section. The key must be a valid name as well, because it is
// the start of the foreign key: `user` gives `userId`.
Result<void> read_belongs_to(const toml::node& node, CollectionConfig& collection,
                             const std::string& where) {
  const auto* table = node.as_table();
  if (!table) {
    return make_error(where + "`belongs_to` is a table such as { user = \"users\" }, found " +
                      toml_text(node));
  }
  for (auto&& [key, value] : *table) {
    const auto* parent = value.as_string();
    if (!parent || !valid_name(parent->get()) || !valid_name(key.str())) {
      return make_error(where + "`belongs_to." + key_text(key) + "` names a collection, found " +
                        toml_text(value));
    }
    collection.belongs_to.emplace_back(std::string(key.str()), parent->get());
  }
  return {};
}

// Takes the keys in whatever order the table gives them, and keys left out keep the defaults of
// `CollectionConfig`. An empty table is therefore valid: a collection without a seed, numbered by
// `id`. An unknown key is an error, so a misspelt one does not go unnoticed.
Result<void> read_table_form(const toml::table& table, CollectionConfig& collection,
                             const std::string& where) {
  for (auto&& [key, value] : table) {
    const std::string name(key.str());
    const auto* text = value.as_string();
    if (name == "seed" || name == "id") {
      if (!text || text->get().empty()) {
        return make_error(where + "`" + name + "` must be a non-empty string, found " +
                          toml_text(value));
      }
      (name == "seed" ? collection.seed : collection.id_field) = text->get();
    } else if (name == "id_kind") {
      if (text && text->get() == "number") {
        collection.id_kind = IdKind::number;
      } else if (text && text->get() == "uuid") {
        collection.id_kind = IdKind::uuid;
      } else {
        return make_error(where + "`id_kind` is " + toml_text(value) +
                          ", expected \"number\" or \"uuid\"");
      }
    } else if (name == "singular") {
      const auto* b = value.as_boolean();
      if (!b)
        return make_error(where + "`singular` is " + toml_text(value) + ", expected true or false");
      collection.singular = b->get();
    } else if (name == "belongs_to") {
      if (auto r = read_belongs_to(value, collection, where); !r) return r;
    } else {
      return make_error(where + "unknown key `" + name +
                        "` (seed, id, id_kind, singular or belongs_to)");
    }
  }
  return {};
}

// Reads one entry in either form: a plain string is short for a table with just `seed`. The steps
// build on each other: the name is checked before it goes into the URL path, and the seed path is
// joined before the seed is loaded.
Result<CollectionConfig> read_collection(const toml::key& key, const toml::node& value,
                                         const Config& config, const std::string& file) {
  CollectionConfig collection;
  collection.name = std::string(key.str());
  const std::string where = file + ": [collections] " + key_text(key) + ": ";
  if (!valid_name(collection.name)) {
    return make_error(where +
                      "a collection's name is letters, digits, \"_\", \"-\", \".\" or \"~\"");
  }
  if (const auto* seed = value.as_string()) {
    if (seed->get().empty()) return make_error(where + "the seed file's name is empty");
    collection.seed = seed->get();
  } else if (const auto* table = value.as_table()) {
    if (auto r = read_table_form(*table, collection, where); !r) return std::move(r).take_error();
  } else {
    return make_error(where + "expected a seed file name or a table such as { seed = " +
                      "\"users.json\" }, found " + toml_text(value));
  }
  collection.url_path = url_path_key(collection.name, config.url.path_prefix, false);
  if (!collection.seed.empty()) collection.seed_path = join_data_dir(config, collection.seed);
  if (auto r = load_seed(collection, file); !r) return std::move(r).take_error();
  return collection;
}

// Runs once the whole list is filled, so the order of the entries does not matter and a collection
// may name itself as its parent. A singular collection cannot be a parent, as it holds one object
// and not items with ids to refer to.
Result<void> check_relations(const CollectionsConfig& all, const std::string& file) {
  for (const auto& collection : all.list) {
    for (const auto& [relation, parent] : collection.belongs_to) {
      const CollectionConfig* target = find_collection(all, parent);
      if (!target || target->singular) {
        return make_error(file + ": [collections] " + collection.name + ": `belongs_to." +
                          relation + "` names " + parent + ", which is not a collection here");
      }
    }
  }
  return {};
}

Result<void> read_state(const toml::node& node, CollectionsConfig& out, const std::string& file) {
  const auto* table = node.as_table();
  if (!table) return make_error(file + ": Invalid [state] section");
  for (auto&& [key, value] : *table) {
    if (key.str() != "path") continue;  // reported with the other unknown keys
    const auto* s = value.as_string();
    // A NUL is refused because file functions taking C strings would end the name there.
    if (!s || s->get().empty() || s->get().find('\0') != std::string::npos) {
      return make_error(file + ": `state.path` must be a file name, found " + toml_text(value));
    }
    std::string path = s->get();
    if (!path.starts_with('/')) {
      // A relative path is taken from the configuration file's directory, not the working
      // directory: `state.db` named in `/etc/app/main.toml` becomes `/etc/app/state.db`. If the
      // file name has no slash, the path stays as written.
      const auto slash = file.rfind('/');
      if (slash != std::string::npos) path = file.substr(0, slash + 1) + path;
    }
    out.state_path = std::move(path);
  }
  return {};
}

}  // namespace

namespace collections {

// Needs `config.url` to be filled in first, because the path prefix and the data directory go into
// each collection. A `[state]` section alone still produces a configuration, with an empty list.
// The result is assigned as the last step, so a failed read leaves `config.collections` untouched.
Result<void> read_config(const toml::table& doc, Config& config, const std::string& file) {
  const auto* node = doc.get("collections");
  const auto* state = doc.get("state");
  if (!node && !state) return {};
  auto all = std::make_shared<CollectionsConfig>();
  if (state) {
    if (auto r = read_state(*state, *all, file); !r) return r;
  }
  if (node) {
    const auto* table = node->as_table();
    if (!table) return make_error(file + ": Invalid [collections] section");
    for (auto&& [key, value] : *table) {
      auto collection = read_collection(key, value, config, file);
      if (!collection) return std::move(collection).take_error();
      all->list.push_back(std::move(*collection));
    }
  }
  if (auto r = check_relations(*all, file); !r) return r;
  config.collections = std::move(all);
  return {};
}

Result<void> check(const Config& config) {
  const auto& admin = config.general.admin_path;
  if (!admin || !config.collections) return {};
  for (const auto& collection : config.collections->list) {
    const std::string& path = collection.url_path;
    // Compares whole segments: the admin path `/admin` clashes with `/admin` and `/admin/users`,
    // but not with `/administrators`.
    if (path.starts_with(*admin) && (path.size() == admin->size() || path[admin->size()] == '/')) {
      return make_error("`general.admin_path` " + *admin + " clashes with the collection at " +
                        path + ": choose another admin_path or name");
    }
  }
  return {};
}

// Adds lines such as `[collection] /users (3 items from data/users.json)`. The count is that of
// the seed, not of what the store holds by now. Nothing is added unless `place` is the last one.
void summary(const Config& config, SummaryPlace place, std::vector<std::string>& records) {
  if (place != SummaryPlace::last || !config.collections) return;
  for (const auto& collection : config.collections->list) {
    std::string line = "[collection] " + collection.url_path + " (";
    if (collection.singular) {
      line += "one object";
    } else {
      const std::size_t n = collection.seed_value ? collection.seed_value->size() : 0;
      line += std::to_string(n) + (n == 1 ? " item" : " items");
    }
    line += collection.seed.empty() ? ")" : " from " + collection.seed_path + ")";
    records.push_back(std::move(line));
  }
  if (!config.collections->list.empty() || !config.collections->state_path.empty()) {
    records.push_back("[state] " + (config.collections->state_path.empty()
                                        ? std::string("in memory")
                                        : config.collections->state_path));
  }
}

}  // namespace collections
}  // namespace respondo
