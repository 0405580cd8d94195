// The configuration summary: what the server will answer, as info records of the config target.
#include <algorithm>

#include "engine/core/config.hpp"
#include "engine/core/logger.hpp"

namespace respondo {
namespace {

template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

std::string path_record(const std::string& url, const PathConfig& rule) {
  std::string out = "[path] ";
  append_styled(out, url, Color::yellow);
  out += " => [" + std::to_string(rule.code) + "]";
  if (rule.src) {
    append_styled(out, " " + *rule.src, Color::green);
  } else if (rule.text) {
    append_styled(out, " (text)", Color::green);
  }
  if (rule.headers) {
    out += " {";
    for (std::size_t i = 0; i < rule.headers->size(); ++i) {
      if (i > 0) out += ", ";
      out += (*rule.headers)[i];
    }
    out += "}";
  }
  return out;
}

std::string jsonpath_record(const JsonpathPatterns& patterns) {
  const std::string separator = "\n" + std::string(10, ' ');
  std::string out = " jsonpath ";
  bool first = true;
  for (const auto* entry : sorted_entries(patterns)) {
    for (const auto& c : entry->second) {
      if (!first) out += separator;
      first = false;
      out += "case ";
      append_styled(out, entry->first, Color::yellow);
      out += " = \"";
      append_styled(out, c.value, Color::magenta);
      out += "\"\n" + std::string(12, ' ') + "=> ";
      append_styled(out, c.data_src, Color::green);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Config::path_records() const {
  std::vector<std::string> records;
  if (!url.paths) return records;
  for (const auto* entry : sorted_entries(*url.paths)) {
    records.push_back(path_record(entry->first, entry->second));
    if (url.paths_patterns) {
      auto patterns = url.paths_patterns->find(entry->first);
      if (patterns != url.paths_patterns->end()) {
        records.push_back(jsonpath_record(patterns->second));
      }
    }
  }
  return records;
}

std::vector<std::string> Config::summary_records() const {
  std::vector<std::string> records;
  const std::string line = "------";
  if (general.always) records.push_back("[always] " + *general.always);
  records.push_back("[response wait] " +
                    (general.response_wait != 0
                         ? std::to_string(general.response_wait) + " milliseconds"
                         : std::string("-")));
  records.push_back(std::string("[verbose] header = ") + (general.verbose.header ? "Yes" : "No") +
                    ", body = " + (general.verbose.body ? "Yes" : "No"));
  if (general.cors == CorsMode::browser) {
    records.push_back("[cors] browser: origin echoed with credentials, preflights answered 204");
  }
  if (general.form_bodies) records.push_back("[form_bodies] form bodies read as JSON objects");
  records.push_back(line);
  if (url.data_dir) records.push_back("[data_dir] " + *url.data_dir);
  if (url.data_dir_query_path) {
    records.push_back("[data_dir_query_url] http://" + listener_address() + "/" +
                      *url.data_dir_query_path);
  }
  if (url.path_prefix) records.push_back("[path_prefix] " + *url.path_prefix);
  if (url.headers && !url.headers->empty()) {
    records.push_back(line);
    for (const auto* entry : sorted_entries(*url.headers)) {
      std::string record = "[header] ";
      append_styled(record, entry->first, Color::magenta);
      record += " = " + entry->second.key;
      if (entry->second.value) record += ": " + *entry->second.value;
      records.push_back(std::move(record));
    }
  }
  if (url.paths && !url.paths->empty()) {
    records.push_back(line);
    for (auto& record : path_records()) records.push_back(std::move(record));
    records.push_back(line);
  }
  if (general.dyn_data_dir) {
    records.push_back("[dyn_data_dir] " + style(*general.dyn_data_dir, Color::green));
  }
  return records;
}

void Config::print_summary() const {
  if (!EngineLogger::enabled(Level::info)) return;
  for (auto& record : summary_records()) log_info(target::config, std::move(record));
}

void Config::print_paths() const {
  if (!EngineLogger::enabled(Level::info)) return;
  for (auto& record : path_records()) log_info(target::config, std::move(record));
}

}  // namespace respondo
