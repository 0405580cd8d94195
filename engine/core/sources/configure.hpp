// The configuration side of an answer source: the keys it reads, the checks it makes and the
// summary lines it prints. The config loader and the summary ask every source in the list.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "engine/core/config.hpp"

namespace respondo {

// A value in standard TOML syntax on one line, for messages.
std::string toml_text(const toml::node& node);
std::string key_text(const toml::key& key);

// A key of [general] and how a source reads it; `file` is the configuration file's path.
// `help` is what --help says of it.
struct GeneralKey {
  std::string_view name;
  Result<void> (*read)(const toml::node& value, Config& config, const std::string& file);
  std::string_view help = {};
};

// A key of another section (or a table of its own), as --help names it and the check for
// unknown keys knows it.
struct KeyHelp {
  std::string_view section;  // "listener", "url", "proxy", "state", or a source's own table
  std::string_view name;
  std::string_view help;
  bool table = false;  // a table of its own: --help shows it as [section.name]
};

// Where a source's lines go among the summary's own.
enum class SummaryPlace {
  first,           // before [response wait]
  after_data_dir,  // after [data_dir]
  after_headers,   // after the [header] lines
  last,
};

struct Configurator {
  std::span<const GeneralKey> general;  // read in the file's order, among the loader's own
  // Its keys of the other sections, for --help and the check for unknown keys.
  std::span<const KeyHelp> keys = {};
  // Its keys of [url], read after path_prefix, data_dir and [url.headers].
  Result<void> (*read_url)(const toml::table& url, Config& config) = nullptr;
  // Whether it has something to answer; a file where no source has is refused.
  bool (*serves)(const Config& config) = nullptr;
  // Faults across its keys, asked once everything is read.
  Result<void> (*check)(const Config& config) = nullptr;
  void (*summary)(const Config& config, SummaryPlace place,
                  std::vector<std::string>& records) = nullptr;
  // Its own top-level tables, read after [url]; `file` is the configuration file's path.
  Result<void> (*read_root)(const toml::table& doc, Config& config,
                            const std::string& file) = nullptr;
};

// The entries of a map in ascending order of their keys, for lines that must not depend on
// hashing.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace respondo
