// The configuration summary: what the server will answer, as info records of the config target.
#include "engine/core/config.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/lib/version.hpp"

namespace respondo {
namespace {

// Called once for each SummaryPlace, so a source can add lines at several points of the summary;
// its hook decides by `place` what belongs there. Sources without the hook are skipped.
void add_source_lines(const Config& config, SummaryPlace place, std::vector<std::string>& records) {
  for (const sources::Entry* source : sources::in_order) {
    if (source->configure.summary) source->configure.summary(config, place, records);
  }
}

}  // namespace

// Builds the records in display order without logging them. Optional settings appear only when
// set, while the response wait and verbose lines are there in every summary.
std::vector<std::string> Config::summary_records() const {
  std::vector<std::string> records;
  const std::string line = "------";
  if (general.verbose.header || general.verbose.body) {
    records.push_back(std::string("[version] ") + version_text());
  }
  add_source_lines(*this, SummaryPlace::first, records);
  // A wait of 0 is shown as "-", and 250 as "250 milliseconds".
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
  add_source_lines(*this, SummaryPlace::after_data_dir, records);
  if (url.path_prefix) records.push_back("[path_prefix] " + *url.path_prefix);
  if (url.headers && !url.headers->empty()) {
    records.push_back(line);
    // Sorted, so that the listing does not depend on the map's own order; the entries are pointers
    // into url.headers, not copies.
    for (const auto* entry : sorted_entries(*url.headers)) {
      std::string record = "[header] ";
      // A header named `token` with key "X-Token" and value "abc" reads "[header] token = X-Token:
      // abc"; without a value the record ends after the key.
      append_styled(record, entry->first, Color::magenta);
      record += " = " + entry->second.key;
      if (entry->second.value) record += ": " + *entry->second.value;
      records.push_back(std::move(record));
    }
  }
  // Outside the block above, so the sources get this place even when no headers are configured.
  add_source_lines(*this, SummaryPlace::after_headers, records);
  add_source_lines(*this, SummaryPlace::last, records);
  return records;
}

// The level is tested first so that the records are not built when info is off and they would go
// nowhere.
void Config::print_summary() const {
  if (!EngineLogger::enabled(Level::info)) return;
  for (auto& record : summary_records()) log_info(target::config, std::move(record));
}

// Works like print_summary, with the same early return, but logs the records of path_records.
void Config::print_paths() const {
  if (!EngineLogger::enabled(Level::info)) return;
  for (auto& record : path_records()) log_info(target::config, std::move(record));
}

}  // namespace respondo
