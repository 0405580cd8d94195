// url.paths: the rule of the exact URL path answers with its file, text or bare status, after
// general.response_wait and then its own wait_more. url.paths_patterns may swap its file for one
// chosen by a value in the JSON body.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/core/file_response.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/body_patterns.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo::sources {
namespace {

Result<std::string> data_file_path(const Config& config, const std::string& file) {
  const auto& dir = config.url.data_dir;
  std::string path;
  // An empty data_dir adds no separator: "" joined with a.json is a.json, not /a.json.
  if (!dir || dir->empty() || file.starts_with('/')) {
    path = file;
  } else {
    path = *dir;
    if (!path.ends_with('/')) path += '/';
    path += file;
  }
  // A NUL would cut the name short for the system call and check a different file.
  if (path.find('\0') != std::string::npos) {
    return make_error("`" + path + "` is missing: " + std::generic_category().message(EINVAL));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return make_error("`" + path + "` is missing: " + std::generic_category().message(errno));
  }
  return path;
}

Result<void> read_rule_table(const Config& config, const toml::table& table,
                             const std::string& where, PathConfig& rule) {
  for (auto&& [key, value] : table) {
    const std::string_view name = key.str();
    if (name == "code") {
      const auto* i = value.as_integer();
      if (!i) return make_error(where + "code must be an integer");
      const auto code = static_cast<std::uint16_t>(i->get());
      if (code < 100 || code > 999) {
        return make_error(where + std::to_string(i->get()) +
                          " is not a valid status code (100..999)");
      }
      rule.code = code;
    } else if (name == "headers") {
      const auto* array = value.as_array();
      if (!array) return make_error("`" + toml_text(value) + "` should be array");
      std::vector<std::string> names;
      for (const auto& element : *array) {
        const auto* s = element.as_string();
        if (!s)
          return make_error(where + "headers elements must be strings, found " +
                            toml_text(element));
        const auto& headers = config.url.headers;
        if (!headers || !headers->contains(s->get())) {
          return make_error(s->get() + " is not found");
        }
        names.push_back(s->get());
      }
      rule.headers = std::move(names);
    } else if (name == "src") {
      const auto* s = value.as_string();
      if (!s) return make_error(where + "src must be a string");
      auto path = data_file_path(config, s->get());
      if (!path) return std::move(path).take_error();
      rule.src = std::move(*path);
    } else if (name == "text") {
      const auto* s = value.as_string();
      if (!s) return make_error(where + "text must be a string");
      rule.text = s->get();
    } else if (name == "wait_more") {
      const auto* i = value.as_integer();
      if (!i) return make_error(toml_text(value) + ": wait_more must be integer");
      if (i->get() < 0) return make_error(toml_text(value) + ": wait_more must be positive");
      rule.wait_more = static_cast<std::uint64_t>(i->get());
    } else {
      return make_error(toml_text(table) + " is invalid");
    }
  }
  return {};
}

Result<void> read_rules(Config& config, const toml::node& node, std::string_view k, bool raw,
                        PathMap& paths) {
  const auto* table = node.as_table();
  if (!table) return make_error("[" + std::string(k) + "] Invalid entries");
  for (auto&& [key, value] : *table) {
    const std::string url_path = url_path_key(key_text(key), config.url.path_prefix, raw);
    const std::string where = "[" + std::string(k) + "] " + key_text(key) + ": ";
    PathConfig rule;
    if (const auto* s = value.as_string()) {
      auto path = data_file_path(config, s->get());
      if (!path) return std::move(path).take_error();
      rule.src = std::move(*path);
    } else if (const auto* t = value.as_table()) {
      if (auto r = read_rule_table(config, *t, where, rule); !r) return r;
    } else {
      return make_error(toml_text(value) + " is invalid");
    }
    paths.insert_or_assign(url_path, std::move(rule));
  }
  return {};
}

Result<void> read_patterns(Config& config, const toml::node& node) {
  const auto* table = node.as_table();
  if (!table) return make_error("`paths_jsonpath_patterns` should be table");
  PatternMap patterns;
  for (auto&& [url_key, per_path] : *table) {
    const std::string k = key_text(url_key);
    const auto* jsonpaths = per_path.as_table();
    if (!jsonpaths) return make_error("paths_jsonpath_patterns: must be table. key = " + k);
    JsonpathPatterns map;
    for (auto&& [jsonpath, cases_node] : *jsonpaths) {
      const std::string j = key_text(jsonpath);
      const auto* cases = cases_node.as_table();
      if (!cases) {
        return make_error(
            "paths_jsonpath_patterns: must be table as value to data_src. key = " + k + "." + j);
      }
      std::vector<PatternCase> list;
      for (auto&& [case_key, data_src] : *cases) {
        const std::string e = key_text(case_key);
        if (!e.starts_with('=')) {
          return make_error("paths_jsonpath_patterns: must start with '='. key = " + k + "." + j +
                            "." + e);
        }
        const std::string value = e.substr(1);
        const auto* s = data_src.as_string();
        if (!s) {
          return make_error("paths_jsonpath_patterns: data_src must be string. key = " + k + "." +
                            j + "." + value);
        }
        auto path = data_file_path(config, s->get());
        if (!path) return std::move(path).take_error();
        list.push_back(PatternCase{value, std::move(*path)});
      }
      map.insert_or_assign(j, std::move(list));
    }
    if (!map.empty()) {
      patterns.insert_or_assign(url_path_key(k, config.url.path_prefix, false), std::move(map));
    }
  }
  config.url.paths_patterns = std::move(patterns);
  return {};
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

Result<Response> path_rule_response(const PathConfig& rule, const HeaderMap* headers,
                                    const std::string& uri_path) {
  if (rule.src) return file_response(*rule.src, &rule, headers);
  if (rule.code < 200) {
    // An informational status cannot end a request: without this the client would get nothing.
    return internal_error_response("path " + uri_path + ": code " + std::to_string(rule.code) +
                                   " is informational and cannot answer a request");
  }
  if (rule.text) return json_response_builder(rule.code, &rule, headers, *rule.text);
  return response_builder(rule.code, &rule, headers, {});
}

// The names a rule's custom headers go out under, for the browser mode's expose-headers.
std::vector<std::string> custom_header_names(const PathConfig& rule, const HeaderMap* headers) {
  std::vector<std::string> names;
  if (!rule.headers || !headers) return names;
  for (const auto& id : *rule.headers) {
    auto it = headers->find(id);
    if (it == headers->end()) continue;
    std::string name = it->second.key;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

Result<Response> answer_rule(RequestContext& context, Answer& answer) {
  const Config& config = context.state.config;
  const PathConfig& rule = answer.own_rule ? *answer.own_rule : *answer.rule;
  const HeaderMap* headers = config.url.headers ? &*config.url.headers : nullptr;
  auto response = path_rule_response(rule, headers, context.uri_path);
  // A listed header that cannot be sent: say which, instead of dropping the connection.
  if (!response) return internal_error_response(std::move(response).take_error().message);
  if (config.general.cors == CorsMode::browser) {
    context.exposed = custom_header_names(rule, headers);
  }
  return response;
}

Claim claim_request(RequestContext& context) {
  const Config& config = context.state.config;
  if (!config.url.paths) return std::nullopt;
  const auto it = config.url.paths->find(context.uri_path);
  if (it == config.url.paths->end()) return std::nullopt;
  Claim claim(std::in_place);
  claim->rule = &it->second;
  // The request's own copy of the rule, made only when a pattern could replace its src.
  if (context.body && config.url.paths_patterns &&
      config.url.paths_patterns->count(context.uri_path)) {
    claim->own_rule = it->second;
    apply_body_patterns(*claim->own_rule, context.uri_path, *context.body,
                        *config.url.paths_patterns);
  }
  claim->wait = config.general.response_wait;
  claim->wait_more = it->second.wait_more;
  claim->build = answer_rule;
  claim->origin = claim->own_rule && claim->own_rule->src != it->second.src ? "pattern" : "rule";
  return claim;
}

Result<void> read_url(const toml::table& url, Config& config) {
  UrlConfig& u = config.url;
  if (const auto* node = url.get("paths")) {
    PathMap paths;
    if (auto r = read_rules(config, *node, "paths", false, paths); !r) return r;
    u.paths = std::move(paths);
  }
  if (const auto* node = url.get("paths_patterns")) {
    if (auto r = read_patterns(config, *node); !r) return r;
  }
  if (const auto* node = url.get("raw_paths")) {
    PathMap paths = u.paths.value_or(PathMap{});
    if (auto r = read_rules(config, *node, "raw_paths", true, paths); !r) return r;
    u.paths = std::move(paths);
  }
  return {};
}

Result<void> check(const Config& config) {
  const auto& paths = config.url.paths;
  if (!paths) return {};
  // Ascending order, so that the same file always reports the same rule.
  std::vector<const std::string*> both;
  for (const auto& [path, rule] : *paths) {
    if (rule.src && rule.text) both.push_back(&path);
  }
  if (!both.empty()) {
    const auto* first = *std::min_element(both.begin(), both.end(),
                                          [](const auto* a, const auto* b) { return *a < *b; });
    return make_error("can't define src and text on path: " + *first);
  }
  return {};
}

void summary(const Config& config, SummaryPlace place, std::vector<std::string>& records) {
  if (place != SummaryPlace::after_headers || !config.url.paths || config.url.paths->empty()) {
    return;
  }
  const std::string line = "------";
  records.push_back(line);
  for (auto& record : config.path_records()) records.push_back(std::move(record));
  records.push_back(line);
}

}  // namespace

const Entry path_rules{
    claim_request,
    {.general = {},
     .read_url = read_url,
     .serves = [](const Config& config) { return config.url.paths && !config.url.paths->empty(); },
     .check = check,
     .summary = summary},
};

}  // namespace respondo::sources

namespace respondo {

std::vector<std::string> Config::path_records() const {
  std::vector<std::string> records;
  if (!url.paths) return records;
  for (const auto* entry : sorted_entries(*url.paths)) {
    records.push_back(sources::path_record(entry->first, entry->second));
    if (url.paths_patterns) {
      auto patterns = url.paths_patterns->find(entry->first);
      if (patterns != url.paths_patterns->end()) {
        records.push_back(sources::jsonpath_record(patterns->second));
      }
    }
  }
  return records;
}

}  // namespace respondo
