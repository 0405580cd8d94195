// The small pieces of the configuration model: the listener address, URL path keys, header
// checks and re-rooting file paths on a data directory switch.
#include "engine/core/config.hpp"

#include <cstdio>

#include "engine/lib/http_token.hpp"

namespace respondo {

// Builds the listener's address text, moves configured file paths to another data directory,
// normalizes URL keys and checks headers. The functions do not call one another; rebase_data_dir
// alone changes the Config, rewriting file paths but leaving the map keys as they are.
std::string Config::listener_address() const {
  return listener.ip_address + ":" + std::to_string(listener.port);
}

namespace {

std::string rebased_path(const std::string& path, const std::string& old_dir,
                         const std::string& new_dir) {
  std::string_view rest = path;
  // With old_dir "data" and new_dir "new/", "data/home.json" shrinks to "home.json" and becomes
  // "new/home.json". A path that does not start with old_dir keeps its directories and still goes
  // under new_dir.
  if (rest.starts_with(old_dir)) rest.remove_prefix(old_dir.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // An empty new directory means the working directory, not the file-system root.
  if (new_dir.empty()) return std::string(rest);
  std::string_view dir = new_dir;
  while (dir.ends_with('/')) dir.remove_suffix(1);
  // A new_dir of "/" has been trimmed to nothing here, and the slash added next makes it the root
  // again.
  std::string out(dir);
  out += '/';
  out += rest;
  return out;
}

}  // namespace

void Config::rebase_data_dir(const std::string& old_dir, const std::string& new_dir) {
  if (url.paths) {
    for (auto& [path, rule] : *url.paths) {
      if (rule.src) rule.src = rebased_path(*rule.src, old_dir, new_dir);
      for (auto& [query, one] : rule.queries) {
        if (one.src) one.src = rebased_path(*one.src, old_dir, new_dir);
      }
      for (auto& [method, one] : rule.methods) {
        if (one.src) one.src = rebased_path(*one.src, old_dir, new_dir);
        for (auto& [query, q] : one.queries) {
          if (q.src) q.src = rebased_path(*q.src, old_dir, new_dir);
        }
      }
    }
  }
  for (auto* patterns_map : {&url.paths_patterns, &url.query_patterns}) {
    if (!*patterns_map) continue;
    for (auto& [path, patterns] : **patterns_map) {
      for (auto& [jsonpath, cases] : patterns) {
        for (auto& c : cases) c.data_src = rebased_path(c.data_src, old_dir, new_dir);
      }
    }
  }
}

std::string url_path_key(const std::string& key, const std::optional<std::string>& path_prefix,
                         bool raw) {
  std::string s = "/";
  if (!raw && path_prefix) {
    s += *path_prefix;
    s += '/';
  }
  s += key;
  s += '/';
  // One left-to-right pass over non-overlapping pairs: "///" becomes "//", not "/".
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
  }
  // s ends with a slash and merging pairs keeps one at the end, so this removes just that slash.
  // Prefix "api/v1" with "home" gives "/api/v1/home"; a raw "/" goes from "///" to "//" to "/".
  out.pop_back();
  return out;
}

// An empty result means the header is valid; otherwise the text describes the first problem found,
// with the name checked before the value.
std::optional<std::string> invalid_header_reason(const std::string& name,
                                                 const std::string& value) {
  if (name.empty()) return "header name is empty";
  for (unsigned char c : name) {
    if (!is_token_char(c)) return "header name `" + name + "` is not a valid HTTP header name";
  }
  // The unsigned type keeps bytes from 0x80 up from turning negative, so the hex form stays at two
  // digits and fits the buffer.
  for (unsigned char c : value) {
    if (is_field_value_char(c)) continue;
    const std::string what = "value of header `" + name + "` contains ";
    if (c == '\r') return what + "a carriage return (CR)";
    if (c == '\n') return what + "a line feed (LF)";
    if (c == '\0') return what + "a NUL byte";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    return what + "the control character " + hex;
  }
  return std::nullopt;
}

}  // namespace respondo
