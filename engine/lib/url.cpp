/*
 * Takes apart the URL and cookie text of a request, keeping no state between calls. split_target
 * cuts a target into views that are still percent-encoded; its query can then go to Query, which
 * splits it and decodes names and values into strings of its own. Both decoders run one loop and
 * differ only in what a malformed escape does: the lenient one keeps it, the strict one returns an
 * error.
 */
#include "engine/lib/url.hpp"

namespace respondo::url {

namespace {

// Appends to `out`; on_bad_escape gets the index of the "%" and returns whether to go on. After a
// false return `out` holds the text decoded so far.
template <class OnBadEscape>
bool decode_into(std::string& out, std::string_view text, Plus plus, OnBadEscape on_bad_escape) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a "/". The continue skips the plus rule below, so "%2B"
        // stays a "+" even with Plus::space.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
      if (!on_bad_escape(i)) return false;
    }
    // A tolerated bad "%" lands here alone and the characters after it are read afresh: "%%41"
    // becomes "%A".
    out += plus == Plus::space && c == '+' ? ' ' : c;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string percent_decode(std::string_view text, Plus plus) {
  std::string out;
  decode_into(out, text, plus, [](std::size_t) { return true; });
  return out;
}

Result<std::string> percent_decode_strict(std::string_view text, Plus plus, std::size_t offset) {
  std::string out;
  std::size_t bad = 0;
  if (!decode_into(out, text, plus, [&bad](std::size_t at) {
        bad = at;
        return false;
      })) {
    return make_error("\"%\" not followed by two hex digits at offset " +
                      std::to_string(offset + bad));
  }
  return out;
}

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  if (target.empty()) return parts;
  if (target.front() != '/') {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      // "*" stays as it is; an authority alone (CONNECT) has no path.
      if (target == "*") parts.path = target;
      return parts;
    }
    // After the authority: the path, or straight the query; no path at all is "/".
    const auto after = target.find_first_of("/?#", scheme + 3);
    target = after == std::string_view::npos ? std::string_view{} : target.substr(after);
    if (target.empty() || target.front() != '/') parts.path = "/";
  }
  const auto end = target.find_first_of("?#");
  if (parts.path.empty()) parts.path = target.substr(0, end);
  // Whichever of "?" and "#" comes first decides: in "/a#b?c" the "?" belongs to the fragment, so
  // there is no query.
  if (end != std::string_view::npos && target[end] == '?') {
    parts.has_query = true;
    parts.query = target.substr(end + 1);
    parts.query = parts.query.substr(0, parts.query.find('#'));
  }
  return parts;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its name or value. "a=1&&b"
// gives a = "1" and b = "", the empty pair being skipped.
Query::Query(std::string_view raw, Plus plus) {
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string value;
    if (eq != std::string_view::npos) value = percent_decode(pair.substr(eq + 1), plus);
    items_.emplace_back(percent_decode(pair.substr(0, eq), plus), std::move(value));
  }
}

// The view points into items_, so it must not outlive this Query's contents.
std::optional<std::string_view> Query::first(std::string_view name) const {
  for (const auto& [key, value] : items_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Query::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : items_) {
    if (key == name) values.emplace_back(value);
  }
  return values;
}

std::vector<std::pair<std::string, std::string>> parse_cookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> cookies;
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    // The pair is already trimmed, so "=" at index 0 means an empty name; such pairs are dropped,
    // as are those without "=".
    if (pair.empty() || eq == std::string_view::npos || eq == 0) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    // A quoted value is the text between its quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      // The size check above keeps a lone quote from counting as both ends.
      value = value.substr(1, value.size() - 2);
    }
    cookies.emplace_back(std::string(trim(pair.substr(0, eq))), std::string(value));
  }
  return cookies;
}

}  // namespace respondo::url
