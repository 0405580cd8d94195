#include "engine/core/config_keys.hpp"

#include <algorithm>

#include "engine/core/journal.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/lib/app.hpp"

namespace respondo {
namespace {

// The loader's own keys; the sources' follow from their configurators.
constexpr KeyHelp loader_keys[] = {
    {"listener", "ip_address", "ip_address (default \"127.0.0.1\")"},
    {"listener", "port", "port (default 3001; 0: one the system chooses)"},
    {"listener", "timeouts", "timeouts = { header, body, idle, send }: seconds, 0 for none"},
    {"listener", "tls",
     "tls = { cert = \"cert.pem\", key = \"key.pem\" } or \"self-signed\": HTTPS on the same port"},
    {"listener", "max_body", "max_body: the largest request body in bytes (default 1048576)"},
    {"general", "response_wait", "response_wait: milliseconds before every answer"},
    {"general", "verbose", "verbose = { header = true, body = true }: show requests in the log"},
    {"general", "cors",
     "cors = \"browser\": CORS for pages on other origins (credentials, every method, exposed "
     "headers, preflights answered 204 at once)"},
    {"general", "form_bodies",
     "form_bodies = true: read form bodies (urlencoded, multipart) as JSON objects"},
    {"url", "data_dir", "data_dir: where rule files are"},
    {"url", "data_dir_base",
     "data_dir_base = \"config\": data_dir and dyn_data_dir relative to the configuration file"},
    {"url", "path_prefix", "path_prefix: put before the keys of [url.paths]"},
    {"url", "headers", "name = { key = \"Header-Name\", value = \"...\" }: headers rules list",
     true},
};

// Sections whose keys are checked; rule tables are strict in their own way.
constexpr std::string_view checked_sections[] = {"listener", "general", "url", "proxy", "state"};


// Wraps `text` to `width` columns, every line after the first indented by `indent`.
void append_wrapped(std::string& out, std::string_view text, std::size_t first_column,
                    std::size_t indent, std::size_t width) {
  std::size_t column = first_column;
  bool line_start = true;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (!line_start && column + 1 + word.size() > width) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      line_start = true;
    }
    if (!line_start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_start = false;
  }
  out += '\n';
}

}  // namespace

std::vector<KeyHelp> known_keys() {
  std::vector<KeyHelp> keys(std::begin(loader_keys), std::end(loader_keys));
  for (const sources::Entry* source : sources::in_order) {
    for (const GeneralKey& key : source->configure.general) {
      keys.push_back({"general", key.name, key.help});
    }
    for (const KeyHelp& key : source->configure.keys) keys.push_back(key);
  }
  // By section, the loader's sections first, each section's keys in the order given.
  const auto rank = [](std::string_view section) {
    constexpr std::string_view order[] = {"listener", "general", "url", "proxy"};
    const auto at = std::find(std::begin(order), std::end(order), section);
    return static_cast<std::size_t>(at - std::begin(order));
  };
  std::stable_sort(keys.begin(), keys.end(), [&](const KeyHelp& a, const KeyHelp& b) {
    return rank(a.section) < rank(b.section);
  });
  return keys;
}

std::optional<std::string_view> closest_name(std::string_view name,
                                             const std::vector<std::string_view>& names) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const std::string_view candidate : names) {
    const std::size_t distance = edit_distance(name, candidate);
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // A typo, not another word: at most a third of the name changed (and at least 2 allowed).
  if (!best || best_distance > std::max<std::size_t>(2, name.size() / 3)) return std::nullopt;
  return best;
}

void warn_unknown_keys(const toml::table& doc) {
  const auto keys = known_keys();
  for (const std::string_view section : checked_sections) {
    const auto* table = doc.get_as<toml::table>(section);
    if (!table) continue;
    std::vector<std::string_view> names;
    for (const KeyHelp& key : keys) {
      if (key.section == section) names.push_back(key.name);
    }
    for (auto&& [key, value] : *table) {
      const std::string_view name = key.str();
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      std::string line = "unknown key " + std::string(section) + "." + key_text(key);
      if (const auto near = closest_name(name, names)) {
        line += ", did you mean " + std::string(section) + "." + std::string(*near) + "?";
      }
      log_warn(target::config, std::move(line));
    }
  }
}

std::string configuration_help() {
  std::string out;
  std::string heading;  // of the lines being written
  constexpr std::size_t indent = 18, width = 88;
  const auto start = [&](std::string head) {
    heading = head;
    head = "  [" + head + "]";
    out += head;
    // A long heading takes its line, as an option with a long name does.
    if (head.size() + 2 > indent) {
      out += '\n';
      out.append(indent, ' ');
    } else {
      out.append(indent - head.size(), ' ');
    }
  };
  std::vector<KeyHelp> tables;
  const auto keys = known_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const KeyHelp& key = keys[i];
    if (!key.help.empty() && !key.table) {
      if (key.section != heading) {
        start(std::string(key.section));
      } else {
        out.append(indent, ' ');
      }
      append_wrapped(out, key.help, indent, indent, width);
    }
    if (key.table) tables.push_back(key);
    // A section's own tables follow its keys.
    if (i + 1 == keys.size() || keys[i + 1].section != key.section) {
      for (const KeyHelp& table : tables) {
        start(std::string(table.section) + "." + std::string(table.name));
        append_wrapped(out, table.help, indent, indent, width);
      }
      tables.clear();
    }
  }
  return out;
}

}  // namespace respondo
