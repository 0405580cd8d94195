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
#include "engine/core/config_keys.hpp"
#include "engine/core/config_places.hpp"
#include "engine/core/dynamic/rules.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/openapi_config.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/lib/fd_io.hpp"

namespace respondo {
namespace {

// Tested relative to the working directory, and only when load gets no configuration path.
constexpr const char* dyn_data_dir_default = "respondo-dyn-data";
// Used only as a name in the config-less warnings; load_config_less does not open it.
constexpr const char* config_file_default = "./respondo.toml";
constexpr const char* greeting =
    "Hello, world from Respondo.\n"
    "(Responses can be modified with either config toml file or dynamic data directory.)";

// Puts the path in front of the reason, so a failure reads "respondo.toml: failed to read file -
// ..." and needs no further prefix from the caller.
Result<std::string> read_file(const std::string& path) {
  const auto failed = [&](const std::string& why) {
    return make_error(path + ": failed to read file - " + why);
  };
  auto text = read_regular_file(path);
  if (!text) return failed(text.error());
  return text;
}

// Puts the position into the message's first line as words; load_text adds the separate "at
// FILE:LINE:COLUMN" line after it.
std::string toml_error_text(const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  return std::string(error.description()) + " (line " + std::to_string(begin.line) + ", column " +
         std::to_string(begin.column) + ")";
}

// Fills the Config it is given section by section and stops at the first error, leaving earlier
// writes in place; load_text then drops that half-filled Config. config_path must be set before
// load runs, because load and section_error dereference it.
class Loader {
 public:
  explicit Loader(Config& config) : config_(config) {}

  // Absent sections are skipped and keep their defaults; a present one that is not a table is an
  // error. [general] has to come before [url], because `data_dir_base` in [url] rewrites
  // general.dyn_data_dir, which must have its value by then.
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
    // Sources read the root only after the shared sections, so the config_ they receive already
    // holds the listener, general and url values. A source without this hook is skipped.
    for (const sources::Entry* source : sources::in_order) {
      if (!source->configure.read_root) continue;
      if (auto r = source->configure.read_root(doc, config_, p); !r) return r;
    }
    // Last, because its checks look at the configuration as a whole.
    return cross_check();
  }

 private:
  // The section stays in square brackets because named_node searches the message for bracketed
  // names. "headers" works without its parent: the lookup tries `url.headers` when there is no
  // top-level table of that name.
  Error section_error(std::string_view section) const {
    return make_error(*config_.config_path + ": Invalid [" + std::string(section) + "] section");
  }

  // An `ip_address` or `port` of the wrong type is passed over and the default stays, whereas a
  // wrong `tls`, `max_body` or `timeouts` fails the load.
  Result<void> read_listener(const toml::table& listener, const std::string& p) {
    if (const auto* ip = listener["ip_address"].as_string())
      config_.listener.ip_address = ip->get();
    if (const auto* port = listener["port"].as_integer()) {
      // Checked before narrowing: 70000 must not listen on its low 16 bits.
      if (port->get() < 0 || port->get() > 65535) {
        return make_error(p + ": `listener.port` is " + std::to_string(port->get()) +
                          ", expected 0..65535");
      }
      // Lossless after the range check above; 0 is accepted as well.
      config_.listener.port = static_cast<std::uint16_t>(port->get());
    }
    if (const auto* node = listener.get("tls")) {
      if (auto r = read_tls(*node, p); !r) return r;
    }
    if (const auto* node = listener.get("max_body")) {
      if (auto r = read_max_body(*node, p); !r) return r;
    }
    if (const auto* node = listener.get("timeouts")) return read_timeouts(*node, p);
    return {};
  }

  // Bodies are held whole in memory (and in the journal): a limit beyond 1 GiB is a mistake.
  Result<void> read_max_body(const toml::node& node, const std::string& p) {
    constexpr std::int64_t kMost = 1024 * 1024 * 1024;
    const auto* bytes = node.as_integer();
    // The null test comes first because as_integer gives null for any other type, so a float such
    // as 1e6 is refused like a string. Both ends are included: 1 and 1073741824 pass.
    if (!bytes || bytes->get() < 1 || bytes->get() > kMost) {
      return make_error(
          p + ": Invalid `listener.max_body`: must be a whole number of bytes from 1 to " +
          std::to_string(kMost) + ", found " + toml_text(node));
    }
    config_.listener.max_body = static_cast<std::uint64_t>(bytes->get());
    return {};
  }

  // "self-signed", or { cert = "cert.pem", key = "key.pem" } relative to the file's directory.
  Result<void> read_tls(const toml::node& node, const std::string& p) {
    const auto fault = [&](const std::string& why) {
      return make_error(p + ": Invalid `listener.tls`: " + why);
    };
    // Built up front because two branches report it: a string other than "self-signed", and a node
    // that is neither string nor table.
    const std::string expected =
        "must be \"self-signed\" or { cert = \"cert.pem\", key = \"key.pem\" }, found " +
        toml_text(node);
    // Filled aside and moved into config_ only once every check has passed, so a failed read
    // leaves listener.tls as it was.
    TlsConfig tls;
    if (const auto* text = node.as_string()) {
      if (text->get() != "self-signed") return fault(expected);
      tls.self_signed = true;
    } else if (const auto* table = node.as_table()) {
      for (auto&& [key, value] : *table) {
        const std::string name(key.str());
        // Picks the member to fill from the key's name; null marks an unknown key, which is
        // refused instead of ignored.
        std::string* field = name == "cert" ? &tls.cert : name == "key" ? &tls.key : nullptr;
        if (!field) return fault("unknown key `" + name + "` (cert or key)");
        const auto* path = value.as_string();
        if (!path || path->get().empty()) {
          return fault("`" + name + "` must be the path of a PEM file, found " + toml_text(value));
        }
        *field = path->get();
      }
      // Empty paths were refused in the loop, so an empty member here means its key was absent.
      // For an empty table, `cert` is the one reported.
      if (tls.cert.empty() || tls.key.empty()) {
        return fault(std::string("missing `") + (tls.cert.empty() ? "cert" : "key") + "`");
      }
      // With p = "conf/respondo.toml" dir is "conf/", so "cert.pem" becomes "conf/cert.pem".
      // Without a slash in p dir is empty and the path stays relative to the working directory.
      // Absolute paths are left alone.
      const auto slash = p.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
      for (std::string* path : {&tls.cert, &tls.key}) {
        if (!path->starts_with('/')) *path = dir + *path;
      }
    } else {
      return fault(expected);
    }
    config_.listener.tls = std::move(tls);
    return {};
  }

  // A new table: unlike the older keys, a wrong one is an error rather than left unread.
  Result<void> read_timeouts(const toml::node& node, const std::string& p) {
    const auto* table = node.as_table();
    if (!table) {
      return make_error(p + ": Invalid `listener.timeouts`: must be a table, found " +
                        toml_text(node));
    }
    // Written in place, so a timeout the table does not mention keeps the value it had.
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
      // The upper bound also keeps the narrowing below lossless, since 1,000,000,000 fits in 32
      // unsigned bits.
      if (!seconds || seconds->get() < 0 || seconds->get() > 1'000'000'000) {
        return make_error(p + ": Invalid `listener.timeouts." + name +
                          "`: must be a whole number of seconds (0 for none), found " +
                          toml_text(value));
      }
      *field = static_cast<std::uint32_t>(seconds->get());
    }
    return {};
  }

  // One pass over the table: the shared keys are matched first, then those the sources declare. A
  // key nobody knows falls through without an error; warn_unknown_keys is what reports it.
  Result<void> read_general(const toml::table& general, const std::string& p) {
    GeneralConfig& g = config_.general;
    for (auto&& [key, value] : general) {
      const std::string_view name = key.str();
      if (name == "response_wait") {
        // A value that is not an integer is passed over and the default wait stays. The sign is
        // tested before the cast, which would turn -1 into a huge unsigned wait.
        if (const auto* i = value.as_integer()) {
          if (i->get() < 0) return make_error("response_wait must be positive");
          g.response_wait = static_cast<std::uint64_t>(i->get());
        }
      } else if (name == "verbose") {
        g.verbose = read_verbose(value);
      } else if (name == "cors") {
        // s is null for a value that is not a string, so `cors = true` reaches the same error as
        // an unknown word.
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
      } else if (const GeneralKey* source_key = find_source_key(name)) {
        // The source's own reader checks the value and stores it in config_; its error ends the
        // load like one from a shared key.
        if (auto r = source_key->read(value, config_, p); !r) return r;
      }
    }
    return {};
  }

  // Searches the sources in their fixed order, so the first to declare a name gets it. Null means
  // that no source reads the key.
  static const GeneralKey* find_source_key(std::string_view name) {
    for (const sources::Entry* source : sources::in_order) {
      for (const GeneralKey& key : source->configure.general) {
        if (key.name == name) return &key;
      }
    }
    return nullptr;
  }

  // `verbose = true` turns on both parts, while `{ header = true }` sets only the header and
  // leaves the body at its default. A value of another type, or a member that is not a boolean,
  // also leaves the defaults.
  static VerboseConfig read_verbose(const toml::node& value) {
    if (const auto* b = value.as_boolean()) return {b->get(), b->get()};
    VerboseConfig verbose;
    if (const auto* table = value.as_table()) {
      if (const auto* h = (*table)["header"].as_boolean()) verbose.header = h->get();
      if (const auto* b = (*table)["body"].as_boolean()) verbose.body = b->get();
    }
    return verbose;
  }

  // `path_prefix` and `data_dir` of the wrong type are passed over. The order matters: `data_dir`
  // must be stored before read_data_dir_base rewrites it, and the sources come last so that they
  // see the final directory and headers.
  Result<void> read_url(const toml::table& url) {
    UrlConfig& u = config_.url;
    if (const auto* s = url["path_prefix"].as_string()) u.path_prefix = s->get();
    if (const auto* s = url["data_dir"].as_string()) u.data_dir = s->get();
    if (const auto* node = url.get("data_dir_base")) {
      if (auto r = read_data_dir_base(*node); !r) return r;
    }

    if (const auto* node = url.get("headers")) {
      const auto* headers = node->as_table();
      if (!headers) return section_error("headers");
      if (auto r = read_headers(*headers); !r) return r;
    }
    for (const sources::Entry* source : sources::in_order) {
      if (!source->configure.read_url) continue;
      if (auto r = source->configure.read_url(url, config_); !r) return r;
    }
    return {};
  }

  // "config": url.data_dir and general.dyn_data_dir are relative to the file's directory, so a
  // folder holding the file and its data runs from anywhere; "cwd" (the default): to the
  // working directory.
  Result<void> read_data_dir_base(const toml::node& node) {
    const std::string& p = *config_.config_path;
    const auto* s = node.as_string();
    // The null test has to come first, since s is dereferenced in the rest of the condition and is
    // null for a value that is not a string.
    if (!s || (s->get() != "config" && s->get() != "cwd")) {
      return make_error(p + ": `url.data_dir_base` is " + toml_text(node) +
                        ", expected \"config\" or \"cwd\"");
    }
    // Nothing to rewrite: the paths are already taken relative to the working directory.
    if (s->get() == "cwd") return {};
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return {};  // the file is in the working directory
    const std::string dir = p.substr(0, slash + 1);
    // For a file at "site/respondo.toml", "data" becomes "site/data", "/srv/data" stays, and an
    // unset path becomes "site/" itself.
    const auto based = [&](std::optional<std::string>& path) {
      if (!path) {
        path = dir;
      } else if (!path->starts_with('/')) {
        *path = dir + *path;
      }
    };
    based(config_.url.data_dir);
    // Guarded because `based` gives an unset path a value, which would set a dynamic directory the
    // file did not ask for.
    if (config_.general.dyn_data_dir) based(config_.general.dyn_data_dir);
    return {};
  }

  // template = true: the value is a template, rendered for each answer that lists it.
  Result<void> read_header_template(const std::string& id, const toml::node& node,
                                    const std::string& name, const HeaderConfig& header) {
    // `template = false` means the same as leaving the key out: the header keeps its plain value
    // and nothing is compiled.
    const auto* b = node.as_boolean();
    if (!b) return make_error(id + "`template` must be true or false, found " + toml_text(node));
    if (!b->get()) return {};
    // Compiled while loading, so a faulty template fails the load and not a later answer. A header
    // without a value compiles as an empty text.
    auto compiled =
        dynamic::compile_template(header.value.value_or(""), id + "value", dynamic::Mode::text);
    if (!compiled) return std::move(compiled).take_error();
    // Created on first need. The template is stored under the header's name in the [headers]
    // table, the same key its HeaderConfig gets in the map, and not under the HTTP field name.
    if (!config_.dynamic) config_.dynamic = std::make_shared<DynamicConfig>();
    config_.dynamic->header_templates.insert_or_assign(name, std::move(*compiled));
    return {};
  }

  // Each entry needs a `key`, while `value` may be absent. The map is built aside and replaces
  // url.headers only when every entry has passed.
  Result<void> read_headers(const toml::table& headers) {
    HeaderMap map;
    for (auto&& [key, value] : headers) {
      // named_places relies on this "[table] key: " form to find the entry in the document, so
      // changing it would lose the position in the error message.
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
      // Must follow the reading of `value`, because the template is compiled from header.value.
      if (const auto* t = entry->get("template")) {
        if (auto r = read_header_template(id, *t, key_text(key), header); !r) return r;
      }
      // Unsendable, but only a rule that lists it is affected: that rule answers 500.
      if (auto reason = invalid_header_reason(header.key, header.value.value_or(""))) {
        log_warn(target::config, id + *reason + " (a rule that lists it answers 500)");
      }
      // Last use of header, which is moved from here; the template and sendability checks need it
      // whole.
      map.insert_or_assign(key_text(key), std::move(header));
    }
    config_.url.headers = std::move(map);
    return {};
  }

  // Runs once everything is read. At least one source must have something to answer with; after
  // that each source that has a check gets the complete configuration, so it can also test itself
  // against the others' settings.
  Result<void> cross_check() const {
    const auto serves = [&](const sources::Entry* source) {
      return source->configure.serves && source->configure.serves(config_);
    };
    if (std::none_of(std::begin(sources::in_order), std::end(sources::in_order), serves)) {
      return make_error("paths not defined");
    }
    for (const sources::Entry* source : sources::in_order) {
      if (!source->configure.check) continue;
      if (auto r = source->configure.check(config_); !r) return r;
    }
    return {};
  }

  Config& config_;
};

// --openapi: the description answers with or without a configuration file.
Result<void> load_openapi_option(Config& config, const std::optional<std::string>& spec) {
  // Without the option config.openapi stays as it is, so callers can call this unconditionally.
  if (!spec) return {};
  auto loaded = load_openapi(*spec, *spec, ContractMode::enforce);
  if (!loaded) return std::move(loaded).take_error();
  config.openapi = std::move(*loaded);
  return {};
}

// Logs the path before reading, so the record is there even when the file cannot be read. The
// summary is printed only for a configuration that loaded.
Result<Config> load_file(const std::string& path, bool summary,
                         const std::optional<std::string>& openapi) {
  log_info(target::config, "[config] " + path);

  auto text = read_file(path);
  if (!text) return std::move(text).take_error();

  // The `true` asks for warnings about unknown keys.
  auto loaded = Config::load_text(path, *text, true, openapi);
  if (loaded && summary) loaded->print_summary();
  return loaded;
}

// Without a file there are three outcomes: an OpenAPI description, with the dynamic directory
// beside it if that exists; the dynamic directory alone; or the fixed greeting. config_path stays
// unset and Loader's checks do not run.
Result<Config> load_config_less(bool summary, const std::optional<std::string>& openapi) {
  Config config;
  struct stat st;
  const std::string dir = dyn_data_dir_default;
  const std::string file = config_file_default;
  // Comes first so that a description that fails to load ends the start instead of falling back to
  // the directory or the greeting.
  if (auto r = load_openapi_option(config, openapi); !r) return std::move(r).take_error();
  if (openapi) {
    // The description answers; what it does not describe, the dynamic directory when present.
    if (::stat(dir.c_str(), &st) == 0) config.general.dyn_data_dir = dir;
  } else if (::stat(dir.c_str(), &st) == 0) {
    config.general.dyn_data_dir = dir;
    log_warn(target::config, "config-less mode: `dyn_data_dir` is activated with `" + dir +
                                 "/`\n`" + file + "` file is missing\n");
  } else {
    // Gives the server something to answer when it has neither a description nor a directory.
    config.general.always = greeting;
    log_warn(target::config, "config-less mode: `always` option is activated, because\nboth `" +
                                 file + "` file and `" + dir + "/` directory are missing\n");
  }
  if (summary) config.print_summary();
  return config;
}

}  // namespace

// Works on text already in memory; `path` is not opened for it, but names the file in messages and
// is the base for relative paths. `report` turns on the warnings about unknown keys.
Result<Config> Config::load_text(const std::string& path, std::string_view text, bool report,
                                 const std::optional<std::string>& openapi_spec) {
  Config config;
  config.config_path = path;
  // Before the file's keys: the description stands in for its [openapi], and answers too.
  if (auto r = load_openapi_option(config, openapi_spec); !r) return std::move(r).take_error();
  // Declared outside the try block because the checks and the search for an error's position below
  // still need the document.
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // This handler must stand before the one for std::exception, a base of parse_error, which
    // would otherwise take the error and lose its position.
    return make_error(path + ": Invalid toml content: " + toml_error_text(error) +
                      location_line(path, error.source()));
  } catch (const std::exception& error) {
    return make_error(path + ": Invalid toml content: " + error.what());
  }
  // Before the load, so a misspelled key is still reported when the load then fails, perhaps
  // because of that very key.
  if (report) warn_unknown_keys(doc);
  if (auto r = Loader(config).load(doc); !r) {
    // The first line stays as it was; a second one says where, when the place is known.
    std::string message = std::move(r).take_error().message;
    // A message that already carries a position keeps it and gets no second one.
    if (message.find("\n  at ") == std::string::npos) {
      if (const toml::node* node = named_node(doc, message)) {
        message += location_line(path, node->source());
      }
    }
    return make_error(std::move(message));
  }
  return config;
}

// The outer boundary for exceptions: a std::exception thrown while loading comes back as an error,
// prefixed with the path when there is one, so callers have a single way of failure to handle.
Result<Config> Config::load(const std::optional<std::string>& path, bool summary,
                            const std::optional<std::string>& openapi_spec) {
  try {
    if (!path) return load_config_less(summary, openapi_spec);
    return load_file(*path, summary, openapi_spec);
  } catch (const std::exception& error) {
    return make_error((path ? *path + ": " : std::string()) + error.what());
  }
}

}  // namespace respondo
