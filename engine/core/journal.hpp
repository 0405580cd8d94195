// The request journal: the last requests the engine answered, for a test to check which calls
// its application made. A bounded ring, written after each answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/http/serve.hpp"
#include "engine/lib/result.hpp"

namespace respondo {

struct JournalEntry {
  std::int64_t time_us = 0;  // microseconds since the Unix epoch, when the request came
  std::string protocol;      // "HTTP/1.1", "HTTP/2.0", ...
  std::string method;
  std::string path;   // as received, without the query
  std::string query;  // without the "?"
  std::vector<http::Header> headers;
  std::string body;
  std::optional<unsigned> status;  // none when no answer went out
  std::string source;
  std::vector<std::string> suggestions;  // the closest rule paths, for not_found
};

struct JournalFilter {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::int64_t> since_us;
};

class Journal {
 public:
  static constexpr std::size_t capacity = 10'000;
  // Request bodies kept at most, together; past it the oldest entries go, so that large
  // uploads cannot take all memory.
  static constexpr std::size_t body_budget = std::size_t{256} << 20;

  void add(JournalEntry entry);
  void clear();
  // Oldest first.
  nlohmann::json to_json(const JournalFilter& filter) const;

 private:
  mutable std::mutex mutex_;
  std::deque<JournalEntry> entries_;
  std::size_t body_bytes_ = 0;
};

// "2026-12-21T13:47:28.123456Z".
std::string journal_time_text(std::int64_t time_us);
// A time as the journal writes it (fraction and "Z" optional), or milliseconds since the epoch.
Result<std::int64_t> parse_journal_time(const std::string& text);
// Up to `count` of `candidates` closest to `path` by edit distance, nearest first.
std::vector<std::string> closest_paths(const std::string& path,
                                       const std::vector<const std::string*>& candidates,
                                       std::size_t count = 3);

}  // namespace respondo
