// Config::load: reading a TOML configuration file and checking it, and the config-less modes.
// Tables are visited in ascending byte order of their keys (toml++ keeps them in a std::map),
// which decides both the winner of two keys with the same URL path and the first fault found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "engine/core/config.hpp"
#include "engine/core/logger.hpp"
#include "engine/json/json5.hpp"
#include "engine/lib/fd_io.hpp"

namespace respondo {
namespace {

constexpr const char* dyn_data_dir_default = "respondo-dyn-data";
constexpr const char* config_file_default = "./respondo.toml";
constexpr const char* greeting =
    "Hello, world from Respondo.\n"
    "(Responses can be modified with either config toml file or dynamic data directory.)";

void make_inline(toml::node& node) {
  if (auto* table = node.as_table()) {
    table->is_inline(true);
    for (auto&& [key, value] : *table) make_inline(value);
  } else if (auto* array = node.as_array()) {
    for (auto& value : *array) make_inline(value);
  }
}

// A value in standard TOML syntax on one line: double-quoted strings, decimal integers,
// tables written inline.
std::string toml_text(const toml::node& node) {
  constexpr auto flags =
      toml::format_flags::relaxed_float_precision | toml::format_flags::allow_unicode_strings;
  std::ostringstream out;
  if (const auto* table = node.as_table()) {
    toml::table copy = *table;
    make_inline(copy);
    out << toml::toml_formatter(copy, flags);
  } else if (const auto* array = node.as_array()) {
    toml::array copy = *array;
    make_inline(copy);
    out << toml::toml_formatter(copy, flags);
  } else {
    out << toml::toml_formatter(node, flags);
  }
  return out.str();
}

std::string os_error(int error) {
  return std::generic_category().message(error);
}

Result<std::string> read_file(const std::string& path) {
  const auto failed = [&](const std::string& why) {
    return make_error(path + ": failed to read file - " + why);
  };
  auto text = read_regular_file(path);
  if (!text) return failed(text.error());
  return text;
}

std::string toml_error_text(const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  return std::string(error.description()) + " (line " + std::to_string(begin.line) + ", column " +
         std::to_string(begin.column) + ")";
}

std::string key_text(const toml::key& key) {
  return std::string(key.str());
}

class Loader {
 public:
  explicit Loader(Config& config) : config_(config) {}

  Result<void> load(const toml::table& doc) {
    const std::string& p = *config_.config_path;
    if (const auto* node = doc.get("listener")) {
      const auto* listener = node->as_table();
      if (!listener) return section_error("listener");
      if (auto r = read_listener(*listener, p); !r) return r;
    }
    if (const auto* node = doc.get("general")) {
      const auto* general = node->as_table();
      if (!general) return section_error("general");
      if (auto r = read_general(*general, p); !r) return r;
    }
    if (const auto* node = doc.get("url")) {
      const auto* url = node->as_table();
      if (!url) return section_error("url");
      if (auto r = read_url(*url); !r) return r;
    }
    return cross_check();
  }

 private:
  Error section_error(std::string_view section) const {
    return make_error(*config_.config_path + ": Invalid [" + std::string(section) + "] section");
  }

  Result<void> read_listener(const toml::table& listener, const std::string& p) {
    if (const auto* ip = listener["ip_address"].as_string())
      config_.listener.ip_address = ip->get();
    if (const auto* port = listener["port"].as_integer()) {
      config_.listener.port = static_cast<std::uint16_t>(port->get());
    }
    if (const auto* node = listener.get("timeouts")) return read_timeouts(*node, p);
    return {};
  }

  // A new table: unlike the older keys, a wrong one is an error rather than left unread.
  Result<void> read_timeouts(const toml::node& node, const std::string& p) {
    const auto* table = node.as_table();
    if (!table) {
      return make_error(p + ": Invalid `listener.timeouts`: must be a table, found " +
                        toml_text(node));
    }
    TimeoutsConfig& timeouts = config_.listener.timeouts;
    for (auto&& [key, value] : *table) {
      const std::string name(key.str());
      std::uint32_t* field = name == "header" ? &timeouts.header
                             : name == "body" ? &timeouts.body
                             : name == "idle" ? &timeouts.idle
                             : name == "send" ? &timeouts.send
                                              : nullptr;
      if (!field) {
        return make_error(p + ": Invalid `listener.timeouts." + name +
                          "`: unknown key (header, body, idle or send)");
      }
      const auto* seconds = value.as_integer();
      if (!seconds || seconds->get() < 0 || seconds->get() > 1'000'000'000) {
        return make_error(p + ": Invalid `listener.timeouts." + name +
                          "`: must be a whole number of seconds (0 for none), found " +
                          toml_text(value));
      }
      *field = static_cast<std::uint32_t>(seconds->get());
    }
    return {};
  }

  Result<void> read_general(const toml::table& general, const std::string& p) {
    GeneralConfig& g = config_.general;
    for (auto&& [key, value] : general) {
      const std::string_view name = key.str();
      if (name == "dyn_data_dir") {
        if (const auto* s = value.as_string()) g.dyn_data_dir = s->get();
      } else if (name == "always") {
        if (const auto* s = value.as_string()) {
          auto parsed = json::parse_json5(s->get());
          if (!parsed) return make_error(p + ": Invalid `always` value: " + parsed.error());
          g.always = s->get();
        }
      } else if (name == "response_wait") {
        if (const auto* i = value.as_integer()) {
          if (i->get() < 0) return make_error("response_wait must be positive");
          g.response_wait = static_cast<std::uint64_t>(i->get());
        }
      } else if (name == "verbose") {
        g.verbose = read_verbose(value);
      } else if (name == "cors") {
        const auto* s = value.as_string();
        if (s && s->get() == "fixed") {
          g.cors = CorsMode::fixed;
        } else if (s && s->get() == "browser") {
          g.cors = CorsMode::browser;
        } else {
          return make_error(p + ": `general.cors` is " + toml_text(value) +
                            ", expected \"fixed\" or \"browser\"");
        }
      } else if (name == "form_bodies") {
        const auto* b = value.as_boolean();
        if (!b) {
          return make_error(p + ": `general.form_bodies` is " + toml_text(value) +
                            ", expected true or false");
        }
        g.form_bodies = b->get();
      }
    }
    return {};
  }

  static VerboseConfig read_verbose(const toml::node& value) {
    if (const auto* b = value.as_boolean()) return {b->get(), b->get()};
    VerboseConfig verbose;
    if (const auto* table = value.as_table()) {
      if (const auto* h = (*table)["header"].as_boolean()) verbose.header = h->get();
      if (const auto* b = (*table)["body"].as_boolean()) verbose.body = b->get();
    }
    return verbose;
  }

  Result<void> read_url(const toml::table& url) {
    UrlConfig& u = config_.url;
    if (const auto* s = url["path_prefix"].as_string()) u.path_prefix = s->get();
    if (const auto* s = url["data_dir"].as_string()) u.data_dir = s->get();
    if (const auto* s = url["data_dir_query_path"].as_string()) u.data_dir_query_path = s->get();

    if (const auto* node = url.get("headers")) {
      const auto* headers = node->as_table();
      if (!headers) return section_error("headers");
      if (auto r = read_headers(*headers); !r) return r;
    }
    if (const auto* node = url.get("paths")) {
      PathMap paths;
      if (auto r = read_rules(*node, "paths", false, paths); !r) return r;
      u.paths = std::move(paths);
    }
    if (const auto* node = url.get("paths_patterns")) {
      if (auto r = read_patterns(*node); !r) return r;
    }
    if (const auto* node = url.get("raw_paths")) {
      PathMap paths = u.paths.value_or(PathMap{});
      if (auto r = read_rules(*node, "raw_paths", true, paths); !r) return r;
      u.paths = std::move(paths);
    }
    return {};
  }

  Result<void> read_headers(const toml::table& headers) {
    HeaderMap map;
    for (auto&& [key, value] : headers) {
      const std::string id = "[headers] " + key_text(key) + ": ";
      const auto* entry = value.as_table();
      if (!entry) return make_error(id + "entry must be a table, found " + toml_text(value));
      HeaderConfig header;
      if (const auto* v = entry->get("value")) {
        const auto* s = v->as_string();
        if (!s) return make_error(id + "`value` must be a string");
        header.value = s->get();
      }
      const auto* k = entry->get("key");
      if (!k) return make_error(id + "`key` is missing");
      const auto* s = k->as_string();
      if (!s) return make_error(id + "`key` must be a string");
      header.key = s->get();
      // Unsendable, but only a rule that lists it is affected: that rule answers 500.
      if (auto reason = invalid_header_reason(header.key, header.value.value_or(""))) {
        log_warn(target::config, id + *reason + " (a rule that lists it answers 500)");
      }
      map.insert_or_assign(key_text(key), std::move(header));
    }
    config_.url.headers = std::move(map);
    return {};
  }

  Result<std::string> data_file_path(const std::string& file) const {
    const auto& dir = config_.url.data_dir;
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
      return make_error("`" + path + "` is missing: " + os_error(EINVAL));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return make_error("`" + path + "` is missing: " + os_error(errno));
    }
    return path;
  }

  Result<void> read_rules(const toml::node& node, std::string_view k, bool raw, PathMap& paths) {
    const auto* table = node.as_table();
    if (!table) return make_error("[" + std::string(k) + "] Invalid entries");
    for (auto&& [key, value] : *table) {
      const std::string url_path = url_path_key(key_text(key), config_.url.path_prefix, raw);
      const std::string where = "[" + std::string(k) + "] " + key_text(key) + ": ";
      PathConfig rule;
      if (const auto* s = value.as_string()) {
        auto path = data_file_path(s->get());
        if (!path) return std::move(path).take_error();
        rule.src = std::move(*path);
      } else if (const auto* t = value.as_table()) {
        if (auto r = read_rule_table(*t, where, rule); !r) return r;
      } else {
        return make_error(toml_text(value) + " is invalid");
      }
      paths.insert_or_assign(url_path, std::move(rule));
    }
    return {};
  }

  Result<void> read_rule_table(const toml::table& table, const std::string& where,
                               PathConfig& rule) {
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
          const auto& headers = config_.url.headers;
          if (!headers || !headers->contains(s->get())) {
            return make_error(s->get() + " is not found");
          }
          names.push_back(s->get());
        }
        rule.headers = std::move(names);
      } else if (name == "src") {
        const auto* s = value.as_string();
        if (!s) return make_error(where + "src must be a string");
        auto path = data_file_path(s->get());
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

  Result<void> read_patterns(const toml::node& node) {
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
          auto path = data_file_path(s->get());
          if (!path) return std::move(path).take_error();
          list.push_back(PatternCase{value, std::move(*path)});
        }
        map.insert_or_assign(j, std::move(list));
      }
      if (!map.empty()) {
        patterns.insert_or_assign(url_path_key(k, config_.url.path_prefix, false), std::move(map));
      }
    }
    config_.url.paths_patterns = std::move(patterns);
    return {};
  }

  Result<void> cross_check() const {
    const auto& g = config_.general;
    const auto& u = config_.url;
    if (!g.always && (!u.paths || u.paths->empty()) && !g.dyn_data_dir) {
      return make_error("paths not defined");
    }
    if (u.data_dir_query_path && u.data_dir_query_path->empty()) {
      return make_error("data_dir_query_path is set but empty");
    }
    if (u.paths) {
      // Ascending order, so that the same file always reports the same rule.
      std::vector<const std::string*> both;
      for (const auto& [path, rule] : *u.paths) {
        if (rule.src && rule.text) both.push_back(&path);
      }
      if (!both.empty()) {
        const auto* first = *std::min_element(both.begin(), both.end(),
                                              [](const auto* a, const auto* b) { return *a < *b; });
        return make_error("can't define src and text on path: " + *first);
      }
    }
    return {};
  }

  Config& config_;
};

Result<Config> load_file(const std::string& path) {
  Config config;
  config.config_path = path;
  log_info(target::config, "[config] " + path);

  auto text = read_file(path);
  if (!text) return std::move(text).take_error();

  toml::table doc;
  try {
    doc = toml::parse(std::string_view{*text});
  } catch (const toml::parse_error& error) {
    return make_error(path + ": Invalid toml content: " + toml_error_text(error));
  } catch (const std::exception& error) {
    return make_error(path + ": Invalid toml content: " + error.what());
  }

  if (auto r = Loader(config).load(doc); !r) return std::move(r).take_error();
  config.print_summary();
  return config;
}

Config load_config_less() {
  Config config;
  struct stat st;
  const std::string dir = dyn_data_dir_default;
  const std::string file = config_file_default;
  if (::stat(dir.c_str(), &st) == 0) {
    config.general.dyn_data_dir = dir;
    log_warn(target::config, "config-less mode: `dyn_data_dir` is activated with `" + dir +
                                 "/`\n`" + file + "` file is missing\n");
  } else {
    config.general.always = greeting;
    log_warn(target::config, "config-less mode: `always` option is activated, because\nboth `" +
                                 file + "` file and `" + dir + "/` directory are missing\n");
  }
  config.print_summary();
  return config;
}

}  // namespace

Result<Config> Config::load(const std::optional<std::string>& path) {
  try {
    if (!path) return load_config_less();
    return load_file(*path);
  } catch (const std::exception& error) {
    return make_error((path ? *path + ": " : std::string()) + error.what());
  }
}

}  // namespace respondo
