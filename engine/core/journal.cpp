/*
 * Keeps the latest requests in memory and hands them out as filtered JSON pages. New entries join
 * at the back of a queue and the oldest leave at the front once the count or the byte total is
 * over its bound. One mutex guards the queue and that total, which must change together. Entries
 * are immutable and shared, so a page takes pointers under the lock and is turned into text
 * without it. The time and path helpers use no journal state.
 */
#include "engine/core/journal.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "engine/lib/utf8.hpp"

namespace respondo {
namespace {

// Turns three bytes into four digits of six bits each. One or two left over are padded with "=":
// "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours.
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += digits[n >> 6 & 63];
    out += digits[n & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

nlohmann::json entry_json(const JournalEntry& entry) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : entry.headers) {
    // A name not seen before gets a null slot here, which is how the first value is told from a
    // repeat. Names are compared exactly, so a different case makes a separate key.
    auto& slot = headers[name];
    // A repeated field reads as one with its values joined, as HTTP allows.
    slot = slot.is_null() ? nlohmann::json(value)
                          : nlohmann::json(slot.get<std::string>() + ", " + value);
  }
  // JSON strings can't carry arbitrary bytes, so a body that isn't UTF-8 goes out as base64, and
  // "body_encoding" tells the reader which form it has.
  const bool text = is_valid_utf8(entry.body);
  nlohmann::json out = {
      {"time", journal_time_text(entry.time_us)},
      {"protocol", entry.protocol},
      {"method", entry.method},
      {"path", entry.path},
      {"query", entry.query},
      {"headers", std::move(headers)},
      {"body", text ? entry.body : base64(entry.body)},
      {"body_encoding", text ? "utf-8" : "base64"},
      {"status", entry.status ? nlohmann::json(*entry.status) : nlohmann::json()},
      {"source", entry.source},
  };
  if (entry.source == "not_found") out["suggestions"] = entry.suggestions;
  if (!entry.contract.empty()) out["contract"] = entry.contract;
  return out;
}

// Unset criteria match everything and set ones must all hold. The time bound is inclusive.
bool matches(const JournalEntry& entry, const JournalFilter& filter) {
  if (filter.method && entry.method != *filter.method) return false;
  if (filter.path && entry.path != *filter.path) return false;
  if (filter.since_us && entry.time_us < *filter.since_us) return false;
  return true;
}


bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Fills the usual distance table one row at a time, so memory grows with `b` alone while the time
// grows with the product of both lengths.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` holds the previous row's value at j - 1, which the write to row[j - 1] has
    // already replaced.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The cheapest of dropping a character of `a`, inserting one of `b`, or pairing the two,
      // which is free when they are equal. "/ab" to "/ac" costs 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::size_t journal_entry_bytes(const JournalEntry& entry) {
  // The shared pointer's block, the entry and its strings; headers and suggestions with their
  // own slots.
  std::size_t bytes = sizeof(JournalEntry) + 64 + entry.protocol.size() + entry.method.size() +
                      entry.path.size() + entry.query.size() + entry.body.size() +
                      entry.source.size();
  for (const auto& [name, value] : entry.headers) {
    bytes += sizeof(http::Header) + name.size() + value.size();
  }
  for (const auto& suggestion : entry.suggestions) bytes += sizeof(std::string) + suggestion.size();
  for (const auto& note : entry.contract) bytes += sizeof(std::string) + note.size();
  return bytes;
}

std::size_t Journal::budget() {
  // Read once, at the first call; later changes of the environment have no effect.
  static const std::size_t bytes = [] {
    std::size_t out = std::size_t{256} << 20;
    if (const char* env = std::getenv("RESPONDO_JOURNAL_BUDGET")) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(env, &end, 10);
      // Empty text, trailing characters and zero leave the default in place.
      if (end != env && *end == '\0' && n > 0) out = static_cast<std::size_t>(n);
    }
    return out;
  }();
  return bytes;
}

void Journal::add(JournalEntry entry) {
  // Measured before the move empties the entry. The figure is kept beside it, so eviction
  // subtracts exactly what was added.
  const std::size_t bytes = journal_entry_bytes(entry);
  auto kept = std::make_shared<const JournalEntry>(std::move(entry));
  // Evicted entries are freed outside the lock.
  std::vector<std::shared_ptr<const JournalEntry>> evicted;
  // Declared after `evicted`, so it is destroyed first: the mutex is released before the old
  // entries go.
  std::lock_guard lock(mutex_);
  bytes_ += bytes;
  entries_.push_back({std::move(kept), bytes});
  // The newest entry stays even when it alone exceeds the budget; it goes once a later one arrives
  // and the total is still too high.
  while (entries_.size() > capacity || (bytes_ > budget() && entries_.size() > 1)) {
    bytes_ -= entries_.front().bytes;
    evicted.push_back(std::move(entries_.front().entry));
    entries_.pop_front();
  }
}

void Journal::clear() {
  // Takes the entries out under the lock and, being declared before it, frees them after the
  // unlock.
  std::deque<Kept> old;
  std::lock_guard lock(mutex_);
  old.swap(entries_);
  bytes_ = 0;
}

JournalPage Journal::page(const JournalFilter& filter, std::size_t offset,
                          std::size_t limit) const {
  JournalPage out;
  std::lock_guard lock(mutex_);
  for (const auto& kept : entries_) {
    if (!matches(*kept.entry, filter)) continue;
    if (out.total >= offset && out.entries.size() < limit) out.entries.push_back(kept.entry);
    // Counts matches beyond the page too, so the scan doesn't stop at `limit`. With 10 matches,
    // offset 4 and limit 3, the page holds the fifth to seventh and `total` is 10.
    ++out.total;
  }
  return out;
}

std::string journal_page_text(const JournalPage& page, std::size_t max_bytes, std::size_t& count) {
  std::string out = "[";
  count = 0;
  for (const auto& entry : page.entries) {
    // Tested before an entry is added, so the text can exceed `max_bytes` by the last entry. A
    // caller continues from its offset plus `count`.
    if (count > 0 && out.size() >= max_bytes) break;
    if (count > 0) out += ',';
    // Paths, queries and header values may hold invalid UTF-8, on which the default handler would
    // throw; here such bytes are replaced.
    out += entry_json(*entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ++count;
  }
  out += ']';
  return out;
}

std::string journal_time_text(std::int64_t time_us) {
  // Splits whole seconds from the rest: 1500000 gives 1970-01-01T00:00:01.500000Z.
  const std::time_t seconds = static_cast<std::time_t>(time_us / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(time_us % 1'000'000));
  return text;
}

Result<std::int64_t> parse_journal_time(const std::string& text) {
  const auto invalid = [&] {
    return make_error(
        "`since` must be a time such as 2026-12-21T13:47:28.5Z or milliseconds "
        "since 1970, found `" +
        text + "`");
  };
  if (all_digits(text)) {
    // Fifteen digits times 1000 still fit into 64 bits, and the limit also keeps stoll from
    // throwing.
    if (text.size() > 15) return invalid();
    return std::stoll(text) * 1000;
  }
  // YYYY-MM-DDTHH:MM:SS[.ffffff][Z]
  std::string_view t = text;
  if (t.ends_with('Z') || t.ends_with('z')) t.remove_suffix(1);
  // The length test comes first because the fixed positions after it are read unchecked.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return invalid();
  }
  // Accepts digits alone, so signs and spaces, which stoi would allow, are rejected.
  const auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    const auto part = t.substr(at, n);
    if (!all_digits(part)) return std::nullopt;
    return std::stoi(std::string(part));
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
             minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return invalid();
  }
  std::int64_t fraction_us = 0;
  if (t.size() > 19) {
    if (t[19] != '.') return invalid();
    const auto digits = t.substr(20);
    if (!all_digits(digits) || digits.size() > 9) return invalid();
    std::string six(digits.substr(0, std::min<std::size_t>(6, digits.size())));
    // Pads on the right, since these are decimal places: "5" becomes 500000. Digits after the
    // sixth are cut, not rounded.
    six.resize(6, '0');
    fraction_us = std::stoll(six);
  }
  std::tm utc{};
  utc.tm_year = *year - 1900;
  utc.tm_mon = *month - 1;
  utc.tm_mday = *day;
  utc.tm_hour = *hour;
  utc.tm_min = *minute;
  utc.tm_sec = *second;
  // Reads the fields as UTC whatever the local time zone. A second of 60 rolls over into the next
  // minute.
  const std::time_t seconds = ::timegm(&utc);
  return static_cast<std::int64_t>(seconds) * 1'000'000 + fraction_us;
}

std::vector<std::string> closest_paths(const std::string& path,
                                       const std::vector<const std::string*>& candidates,
                                       std::size_t count) {
  // Beyond this the distance costs more than the hint is worth.
  constexpr std::size_t kLongest = 1024;
  if (path.size() > kLongest) return {};
  // Ranks pointers, so only the winners are copied; the candidates must stay alive during the
  // call.
  std::vector<std::pair<std::size_t, const std::string*>> ranked;
  ranked.reserve(candidates.size());
  for (const std::string* candidate : candidates) {
    if (candidate->size() > kLongest) continue;
    ranked.emplace_back(edit_distance(path, *candidate), candidate);
  }
  const std::size_t n = std::min(count, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    [](const auto& a, const auto& b) {
                      // Equal distances are ordered by text, so the result doesn't depend on the
                      // order of the candidates.
                      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
                    });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(*ranked[i].second);
  return out;
}

}  // namespace respondo
