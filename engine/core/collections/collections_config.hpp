// [collections]: REST resources that keep what clients write, seeded from data files, and
// [state]: where they are kept. The loader reads the seeds, so a seed that does not load ends
// the start (or a reload) with its message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/config.hpp"

namespace respondo {

enum class IdKind { number, uuid };

struct CollectionConfig {
  std::string name;
  std::string url_path;   // "/{path_prefix}/{name}"
  std::string seed;       // as written; empty: no seed
  std::string seed_path;  // joined with url.data_dir
  std::string id_field = "id";
  IdKind id_kind = IdKind::number;
  bool singular = false;
  // belongs_to: the relation's name ("user") and the parent collection ("users"); the child
  // refers to the parent by the field name + "Id".
  std::vector<std::pair<std::string, std::string>> belongs_to;
  // The seed's items (objects, ids filled in), or its one object for a singular collection.
  std::shared_ptr<const nlohmann::json> seed_value;
  std::uint64_t seed_digest = 0;  // tells a changed seed file from the one read before
};

struct CollectionsConfig {
  std::vector<CollectionConfig> list;  // in ascending byte order of their names
  std::string state_path;              // [state] path, joined with the file's directory
};

const CollectionConfig* find_collection(const CollectionsConfig& config, std::string_view name);
// The foreign key of a relation: "user" refers through "userId".
inline std::string foreign_key(const std::string& relation) {
  return relation + "Id";
}

// The id of an item as the URL writes it: a number's digits or a string as it is; nothing for
// any other value.
std::optional<std::string> id_text(const nlohmann::json& id);

}  // namespace respondo
