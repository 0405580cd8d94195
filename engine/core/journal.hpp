// The request journal: the last requests the engine answered, for a test to check which calls
// its application made. A bounded ring, written after each answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
  // How the answer breaks the API description ("/id must be of type integer"); empty: it keeps
  // to it, or nothing describes it.
  std::vector<std::string> contract;
};

struct JournalFilter {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::int64_t> since_us;
};

// Some of the entries that match a filter, oldest first, and how many match in all. The entries
// are shared with the journal, so a page costs no copies and outlives their eviction.
struct JournalPage {
  std::vector<std::shared_ptr<const JournalEntry>> entries;
  std::size_t total = 0;
};

class Journal {
 public:
  static constexpr std::size_t capacity = 10'000;
  // The bytes the entries hold at most, together (bodies, headers and the rest); past it the
  // oldest entries go, so that large uploads or headers cannot take all memory. 256 MiB, or
  // RESPONDO_JOURNAL_BUDGET bytes when set (for tests, which cannot fill 256 MiB quickly).
  static std::size_t budget();

  void add(JournalEntry entry);
  void clear();
  // The matching entries from the `offset`-th on, at most `limit`; quick, so it may run on a
  // connection loop.
  JournalPage page(const JournalFilter& filter, std::size_t offset, std::size_t limit) const;

 private:
  struct Kept {
    std::shared_ptr<const JournalEntry> entry;
    std::size_t bytes;
  };
  mutable std::mutex mutex_;
  std::deque<Kept> entries_;
  std::size_t bytes_ = 0;
};

// What an entry costs in memory, roughly: everything it holds and its containers' overhead.
std::size_t journal_entry_bytes(const JournalEntry& entry);
// The JSON array of the page's entries, as compact text; stops adding entries once the text
// passes `max_bytes` (always one at least), so that one answer stays bounded. How many entries
// it holds is returned in `count`.
std::string journal_page_text(const JournalPage& page, std::size_t max_bytes, std::size_t& count);

// "2026-12-21T13:47:28.123456Z".
std::string journal_time_text(std::int64_t time_us);
// A time as the journal writes it (fraction and "Z" optional), or milliseconds since the epoch.
Result<std::int64_t> parse_journal_time(const std::string& text);
// Up to `count` of `candidates` closest to `path` by edit distance, nearest first.
// Insertions, deletions and substitutions that turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b);

std::vector<std::string> closest_paths(const std::string& path,
                                       const std::vector<const std::string*>& candidates,
                                       std::size_t count = 3);

}  // namespace respondo
