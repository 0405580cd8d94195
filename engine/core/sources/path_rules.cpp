// url.paths: the rule of the exact URL path (or else the best path template) answers with its
// file, text or bare status, after general.response_wait and then its own wait_more (plus a
// drawn wait_jitter). A rule may be a table of methods, and may end in a fault instead of an
// answer. url.query_patterns and url.paths_patterns may swap its file for one chosen by a query
// parameter or a value in the JSON body (the body wins).

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "engine/core/config_keys.hpp"
#include "engine/core/config_places.hpp"
#include "engine/core/dynamic/answer.hpp"
#include "engine/core/dynamic/rules.hpp"
#include "engine/core/file_response.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/body_patterns.hpp"
#include "engine/core/sources/path_templates.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/core/streams/rules.hpp"
#include "engine/lib/http_token.hpp"

namespace respondo::sources {
namespace {

// `check` off for a template's file named by its captures: it is looked for at each request.
Result<std::string> data_file_path(const Config& config, const std::string& file,
                                   bool check = true) {
  const auto& dir = config.url.data_dir;
  std::string path;
  // An empty data_dir adds no separator: "" joined with a.json is a.json, not /a.json.
  if (!dir || dir->empty() || file.starts_with('/')) {
    path = file;
  } else {
    // The separator is added only if the directory lacks it, so "data" and "data/" both turn
    // a.json into data/a.json. A file that starts with a slash never gets here and ignores
    // data_dir.
    path = *dir;
    if (!path.ends_with('/')) path += '/';
    path += file;
  }
  // A NUL would cut the name short for the system call and check a different file.
  if (path.find('\0') != std::string::npos) {
    return make_error("`" + path + "` is missing: " + std::generic_category().message(EINVAL));
  }
  struct stat st;
  // Looks for the file while the configuration is read, so that a mistyped name is reported then
  // and not by a request.
  if (check && ::stat(path.c_str(), &st) != 0) {
    return make_error("`" + path + "` is missing: " + std::generic_category().message(errno));
  }
  return path;
}

// A src of a template may name its captures; such a file is only known at each request.
Result<std::string> rule_file_path(const Config& config, const std::string& file,
                                   const std::string& url_path, bool exact = false) {
  // For the key users/{id}, the src "{id}.json" cannot be looked up yet, while "user.json" can and
  // is. An exact key has no captures, so braces in its file name are plain characters and the file
  // is checked at once.
  const bool named_by_captures =
      !exact && is_path_template(url_path) && mentions_capture(file, url_path);
  return data_file_path(config, file, !named_by_captures);
}

// The spelling must match exactly. "none" is refused as well: a rule without a fault simply leaves
// the key out.
Result<void> read_fault(const toml::node& value, const std::string& where, PathConfig& rule) {
  const auto* s = value.as_string();
  if (s && s->get() == "reset") {
    rule.fault = RuleFault::reset;
  } else if (s && s->get() == "close") {
    rule.fault = RuleFault::close;
  } else if (s && s->get() == "partial") {
    rule.fault = RuleFault::partial;
  } else {
    return make_error(where + "fault must be \"reset\", \"close\" or \"partial\", found " +
                      toml_text(value));
  }
  return {};
}

Result<void> read_fault_rate(const toml::node& value, const std::string& where, PathConfig& rule) {
  std::optional<double> rate;
  if (const auto* f = value.as_floating_point()) rate = f->get();
  // TOML keeps integers and floats apart, so `fault_rate = 1` arrives here and counts as 1.0. Any
  // other type leaves `rate` empty and fails the test below.
  if (const auto* i = value.as_integer()) rate = static_cast<double>(i->get());
  // Written so that NaN fails too.
  if (!rate || !(*rate >= 0.0 && *rate <= 1.0)) {
    return make_error(where + "fault_rate must be a number from 0.0 to 1.0, found " +
                      toml_text(value));
  }
  rule.fault_rate = *rate;
  return {};
}

// Declared early because rules nest: read_queries and read_rule_table call read_rule for the rules
// inside a rule, and read_rule calls read_rule_table.
Result<void> read_rule(const Config& config, const toml::node& value, const std::string& where,
                       const std::string& url_path, PathConfig& rule, bool exact = false);

// The keys a rule table takes, for the closest one to a key it does not.
constexpr std::string_view rule_keys[] = {
    "code",        "headers",    "src",        "queries",  "text",     "wait_more",
    "wait_jitter", "fault",      "fault_rate", "template", "sequence", "sequence_end",
    "scenario",    "states",     "to_state",   "events",   "repeat",   "retry",
    "keep_open",   "drop_after", "throttle",   "websocket"};

// The second line of "{rule} is invalid": where the unknown key is, and what was likely meant.
std::string unknown_rule_key(const Config& config, const toml::key& key, const toml::node& value) {
  // The returned line goes straight behind "is invalid" in the caller's message. If neither the
  // key nor its value has a known position the result is empty, and the message ends there.
  const std::vector<std::string_view> known(std::begin(rule_keys), std::end(rule_keys));
  std::string line = location_line(config.config_path.value_or(""), key.source());
  if (line.empty()) line = location_line(config.config_path.value_or(""), value.source());
  if (line.empty()) return {};
  line += ": unknown key `" + key_text(key) + "`";
  if (const auto near = closest_name(key.str(), known)) {
    line += ", did you mean `" + std::string(*near) + "`?";
  }
  return line;
}

// queries = { "q=shoes" = rule, ... }: each a plain rule, for that exact query.
Result<void> read_queries(const Config& config, const toml::node& value, const std::string& where,
                          const std::string& url_path, PathConfig& rule, bool exact) {
  // Each entry is read by read_rule, so it may be a file name or a full table. The query text is
  // added to `where`, so an error inside names the query it belongs to.
  const auto* table = value.as_table();
  if (!table) {
    return make_error(where + "queries must be a table of queries and rules, such as " +
                      "{ \"q=shoes\" = \"shoes.json\" }, found " + toml_text(value));
  }
  for (auto&& [key, one] : *table) {
    QueryRule query{std::string(key.str()), {}};
    const std::string at = where + "?" + query.query + ": ";
    if (auto r = read_rule(config, one, at, url_path, query.rule, exact); !r) return r;
    // The nested table has been read by now, and this refuses it. Requests are matched against one
    // level of queries, so a second level could never be chosen.
    if (!query.rule.queries.empty()) return make_error(at + "queries cannot hold queries");
    // A toml++ table is walked in ascending key order, which leaves this list sorted. The binary
    // search in query_rule depends on that, so entries must not be appended in any other order.
    rule.queries.push_back(std::move(query));
  }
  return {};
}

// Takes the plain keys one by one, then all stream keys together, and lets finish_rule look at the
// rule as a whole, since some keys make sense only beside others. After an error `rule` may be
// half filled, and the callers drop it.
Result<void> read_rule_table(const Config& config, const toml::table& table,
                             const std::string& where, const std::string& url_path,
                             PathConfig& rule, bool exact = false) {
  for (auto&& [key, value] : table) {
    const std::string_view name = key.str();
    if (name == "code") {
      const auto* i = value.as_integer();
      if (!i) return make_error(where + "code must be an integer");
      // Checked before narrowing: 65736 must not pass as 200.
      if (i->get() < 100 || i->get() > 999) {
        return make_error(where + std::to_string(i->get()) +
                          " is not a valid status code (100..999)");
      }
      rule.code = static_cast<std::uint16_t>(i->get());
    } else if (name == "headers") {
      const auto* array = value.as_array();
      if (!array) return make_error("`" + toml_text(value) + "` should be array");
      std::vector<std::string> names;
      for (const auto& element : *array) {
        const auto* s = element.as_string();
        if (!s)
          return make_error(where + "headers elements must be strings, found " +
                            toml_text(element));
        // A rule lists the ids of [url.headers] entries, not header names. `config.url.headers`
        // must therefore be filled before the rules are read, or each id would be reported as not
        // found.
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
      auto path = rule_file_path(config, s->get(), url_path, exact);
      if (!path) return std::move(path).take_error();
      rule.src = std::move(*path);
    } else if (name == "queries") {
      if (auto r = read_queries(config, value, where, url_path, rule, exact); !r) return r;
    } else if (name == "text") {
      const auto* s = value.as_string();
      if (!s) return make_error(where + "text must be a string");
      rule.text = s->get();
    } else if (name == "wait_more") {
      const auto* i = value.as_integer();
      if (!i) return make_error(toml_text(value) + ": wait_more must be integer");
      // Tested before the cast to an unsigned type, where -1 would turn into an enormous wait.
      // Zero passes.
      if (i->get() < 0) return make_error(toml_text(value) + ": wait_more must be positive");
      rule.wait_more = static_cast<std::uint64_t>(i->get());
    } else if (name == "wait_jitter") {
      const auto* i = value.as_integer();
      if (!i) {
        return make_error(where + "wait_jitter must be an integer, found " + toml_text(value));
      }
      if (i->get() < 0) {
        return make_error(where + "wait_jitter must be 0 or more, found " + toml_text(value));
      }
      rule.wait_jitter = static_cast<std::uint64_t>(i->get());
    } else if (name == "fault") {
      if (auto r = read_fault(value, where, rule); !r) return r;
    } else if (name == "fault_rate") {
      if (auto r = read_fault_rate(value, where, rule); !r) return r;
    } else if (dynamic::is_rule_key(name)) {
      // The answers inside a sequence or a scenario are rules themselves. This callback lets the
      // dynamic code read them with the same URL path and `exact` flag, so that captures in their
      // file names are treated as in the outer rule.
      const auto read_entry = [&](const toml::node& one, const std::string& at, PathConfig& entry) {
        return read_rule(config, one, at, url_path, entry, exact);
      };
      if (auto r = dynamic::read_rule_key(name, value, where, rule, read_entry); !r) return r;
    } else if (!is_stream_key(name)) {
      // The last branch: a key that is neither plain, dynamic nor a stream key is refused, so a
      // misspelled one cannot be ignored silently.
      return make_error(toml_text(table) + " is invalid" + unknown_rule_key(config, key, value));
    }
  }
  // The loop above lets stream keys through without reading them. They are read here from the
  // whole table.
  if (auto r = read_stream_keys(config, table, where, rule); !r) return r;
  // Tells finish_rule that the file is not known until a request supplies the captures. By now
  // `rule.src` includes data_dir, but the placeholders are still in it.
  const bool src_by_captures =
      rule.src && !exact && is_path_template(url_path) && mentions_capture(*rule.src, url_path);
  return dynamic::finish_rule(config, where, src_by_captures, rule);
}

// Upper-case method names ("M-SEARCH" too) and "*" key a table of methods; rule keys are lower
// case.
bool is_method_key(std::string_view key) {
  // "GET" and "M-SEARCH" pass; "code" fails at its first letter and "Get" at its second. Digits
  // and the other token characters are allowed after the first letter.
  if (key == "*") return true;
  if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'z');
  });
}

// A plain rule: a file name or a rule table.
Result<void> read_rule(const Config& config, const toml::node& value, const std::string& where,
                       const std::string& url_path, PathConfig& rule, bool exact) {
  // A bare string is short for a table with nothing but src, so the other fields of the rule keep
  // their defaults.
  if (const auto* s = value.as_string()) {
    auto path = rule_file_path(config, s->get(), url_path, exact);
    if (!path) return std::move(path).take_error();
    rule.src = std::move(*path);
    return {};
  }
  if (const auto* t = value.as_table()) {
    return read_rule_table(config, *t, where, url_path, rule, exact);
  }
  return make_error(toml_text(value) + " is invalid");
}

// Fills `rule.methods` and leaves the rest of the outer rule alone, since that rule is then only a
// container. Each method's value goes through read_rule, so it can be a file name or a table with
// queries of its own.
Result<void> read_method_table(const Config& config, const toml::table& table,
                               const std::string& where, const std::string& url_path,
                               PathConfig& rule, bool exact) {
  // Remembers the latest key of each kind. As soon as both are set the table is mixed and refused,
  // and the message can quote one of each. This pass ends before any rule is read, so the mix is
  // reported ahead of errors inside the rules.
  std::string method_key, rule_key;
  for (auto&& [key, value] : table) {
    (is_method_key(key.str()) ? method_key : rule_key) = key.str();
    if (!method_key.empty() && !rule_key.empty()) {
      return make_error(where + "the method `" + method_key + "` and the rule key `" + rule_key +
                        "` cannot share a table of " + url_path +
                        ": give each method its own rule");
    }
  }
  for (auto&& [key, value] : table) {
    MethodRule one{std::string(key.str()), {}};
    if (auto r = read_rule(config, value, where + one.method + ": ", url_path, one.rule, exact);
        !r) {
      return r;
    }
    rule.methods.push_back(std::move(one));
  }
  return {};
}

// Reads one section into `paths`, which may already hold the rules of earlier sections. `raw` is
// handed to url_path_key together with the prefix, and `exact` marks the rules whose braces and
// stars are plain characters.
Result<void> read_rules(Config& config, const toml::node& node, std::string_view k, bool raw,
                        PathMap& paths, bool exact = false) {
  const auto* table = node.as_table();
  if (!table) return make_error("[" + std::string(k) + "] Invalid entries");
  for (auto&& [key, value] : *table) {
    const std::string url_path = url_path_key(key_text(key), config.url.path_prefix, raw);
    const std::string where = "[" + std::string(k) + "] " + key_text(key) + ": ";
    PathConfig rule;
    rule.exact_key = exact;
    const auto* t = value.as_table();
    // One method key is enough to take the table for a table of methods; read_method_table then
    // refuses it if rule keys are mixed in.
    const bool methods = t && std::any_of(t->begin(), t->end(), [](const auto& entry) {
                           return is_method_key(entry.first.str());
                         });
    if (methods) {
      if (auto r = read_method_table(config, *t, where, url_path, rule, exact); !r) return r;
    } else if (auto r = read_rule(config, value, where, url_path, rule, exact); !r) {
      return r;
    }
    // A later rule replaces an earlier one with the same final path, within a section or across
    // sections.
    paths.insert_or_assign(url_path, std::move(rule));
  }
  return {};
}

// Body patterns (`name` paths_jsonpath_patterns) and query patterns (query_patterns) share their
// form: URL key, then jsonpath or parameter name, then "=value" = file.
Result<void> read_patterns(Config& config, const toml::node& node, const std::string& name,
                           std::optional<PatternMap>& into) {
  // Collects into a local map and hands it over at the end, so an error on the way leaves `into`
  // as it was.
  const auto* table = node.as_table();
  if (!table) return make_error("`" + name + "` should be table");
  PatternMap patterns;
  for (auto&& [url_key, per_path] : *table) {
    const std::string k = key_text(url_key);
    const std::string url_path = url_path_key(k, config.url.path_prefix, false);
    const auto* jsonpaths = per_path.as_table();
    if (!jsonpaths) return make_error(name + ": must be table. key = " + k);
    JsonpathPatterns map;
    for (auto&& [jsonpath, cases_node] : *jsonpaths) {
      const std::string j = key_text(jsonpath);
      const auto* cases = cases_node.as_table();
      if (!cases) {
        return make_error(name + ": must be table as value to data_src. key = " + k + "." + j);
      }
      std::vector<PatternCase> list;
      for (auto&& [case_key, data_src] : *cases) {
        const std::string e = key_text(case_key);
        // The equals sign is part of the key and marks the comparison. "=42" is stored as the
        // value "42", and a lone "=" as the empty value.
        if (!e.starts_with('=')) {
          return make_error(name + ": must start with '='. key = " + k + "." + j + "." + e);
        }
        const std::string value = e.substr(1);
        const auto* s = data_src.as_string();
        if (!s) {
          return make_error(name + ": data_src must be string. key = " + k + "." + j + "." + value);
        }
        // Pattern files follow the rules for src: they are joined to data_dir, and under a
        // template they may name captures, in which case they are not looked up yet.
        auto path = rule_file_path(config, s->get(), url_path);
        if (!path) return std::move(path).take_error();
        list.push_back(PatternCase{value, std::move(*path)});
      }
      map.insert_or_assign(j, std::move(list));
    }
    // A URL without any jsonpath is left out, so that claim_request finds no entry for it and need
    // not copy the rule for nothing.
    if (!map.empty()) patterns.insert_or_assign(url_path, std::move(map));
  }
  into = std::move(patterns);
  return {};
}

std::string fault_name(RuleFault fault) {
  switch (fault) {
    case RuleFault::reset:
      return "reset";
    case RuleFault::close:
      return "close";
    case RuleFault::partial:
      return "partial";
    case RuleFault::none:
      break;
  }
  return "none";
}

// Prints the shortest usual form: 0.5 stays "0.5", where std::to_string would give "0.500000".
std::string rate_text(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

std::string path_record(const std::string& url, const std::string* method, const PathConfig& rule) {
  std::string out = "[path] ";
  append_styled(out, url, Color::yellow);
  if (method) out += " " + *method;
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
  if (rule.wait_jitter) out += " (jitter 0.." + std::to_string(rule.wait_jitter) + " ms)";
  if (rule.stream) out += stream_summary(*rule.stream);
  if (rule.fault != RuleFault::none) {
    out += " (fault " + fault_name(rule.fault);
    // A fault without a rate here strikes each time.
    if (rule.fault_rate < 1.0) out += ", rate " + rate_text(rule.fault_rate);
    out += ")";
  }
  if (rule.dynamic) out += dynamic::summary_marks(*rule.dynamic);
  return out;
}

// Later cases are indented by ten columns, the width of the title " jsonpath ", so that they line
// up below its first case. The file of each case goes on a line of its own, two columns further
// in.
std::string patterns_record(std::string_view title, const JsonpathPatterns& patterns) {
  const std::string separator = "\n" + std::string(10, ' ');
  std::string out(title);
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

// Builds the plain answer of a rule: its file if it has one, else its text, else the bare status.
// Waits, faults and throttling are not its business, which lets the dynamic code reuse it as a
// callback.
Result<Response> path_rule_response(const PathConfig& rule, const HeaderMap* headers,
                                    const std::string& uri_path) {
  const auto informational = [&] {
    // An informational status cannot end a request: without this the client would get nothing.
    return internal_error_response("path " + uri_path + ": code " + std::to_string(rule.code) +
                                   " is informational and cannot answer a request");
  };
  if (rule.src) {
    auto response = file_response(*rule.src, &rule, headers);
    // A file that was read answers with the rule's code; a failed one keeps its error status.
    if (response && response->status == 200 && rule.code != 200) {
      // Tested after the file was read, so a missing file is reported as such even when the rule's
      // code is below 200.
      if (rule.code < 200) return informational();
      response->status = rule.code;
    }
    return response;
  }
  // Text and bare status have no error of their own to report first, so the code is tested before
  // either is built.
  if (rule.code < 200) return informational();
  if (rule.text) return json_response_builder(rule.code, &rule, headers, *rule.text);
  return response_builder(rule.code, &rule, headers, {});
}

// The names a rule's custom headers go out under, for the browser mode's expose-headers.
std::vector<std::string> custom_header_names(const PathConfig& rule, const HeaderMap* headers) {
  // Follows the rule's ids to the header names behind them and skips an id that is not in the map.
  // Names are compared in lower case, so "X-Total" and "x-total" are listed once. The caller
  // matches them exactly against the names in the response, so the conversion must stay.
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

// An empty rest capture in the file name names the folder above the files it serves.
bool names_no_file(const TemplateMatch& match, const PathConfig& rule) {
  // For the src "files/{*}" an empty rest would give "files/", which is the folder. A src that
  // does not mention {*} names the same file whatever the rest is, so it passes.
  if (!rule.src || rule.src->find("{*}") == std::string::npos) return false;
  return std::any_of(match.captures.begin(), match.captures.end(), [](const auto& capture) {
    return capture.first == "*" && capture.second.empty();
  });
}

// One engine per thread, seeded at its first use, so requests on different threads can draw
// without a lock. It serves the draws for which seeded_random returns nothing.
std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Translates the configuration's fault into the transport's, which is a separate type. A new kind
// of fault has to be added here, in fault_name and in read_fault.
http::Fault transport_fault(RuleFault fault) {
  switch (fault) {
    case RuleFault::reset:
      return http::Fault::reset;
    case RuleFault::close:
      return http::Fault::close;
    case RuleFault::partial:
      return http::Fault::partial;
    case RuleFault::none:
      break;
  }
  return http::Fault::none;
}

// Turns the claimed rule into a response. By this time claim_request has chosen the rule and drawn
// the wait; what remains is to render the answer, list the exposed headers, decide on the fault
// and slow the body down.
Result<Response> answer_rule(RequestContext& context, Answer& answer) {
  const Config& config = context.state.config;
  // The request's own copy goes first, because patterns and captures have changed it; the shared
  // rule is used when no copy was needed.
  const PathConfig& rule = answer.own_rule ? *answer.own_rule : *answer.rule;
  const HeaderMap* headers = config.url.headers ? &*config.url.headers : nullptr;
  // Event streams and websockets are handed over entirely, so nothing below applies to them: no
  // jitter record, no exposed headers and no fault. A throttled rule still has an ordinary answer
  // and goes on.
  if (rule.stream && !rule.stream->throttle) return stream_response(context, rule);
  if (rule.wait_jitter) {
    // answer.text names the rule when it has a jitter or a fault.
    log_info(target::server, "wait_jitter on rule " + answer.text + ": waited " +
                                 std::to_string(answer.wait_more) + " ms (wait_more " +
                                 std::to_string(rule.wait_more) + " + jitter " +
                                 std::to_string(answer.wait_more - rule.wait_more) + " of 0.." +
                                 std::to_string(rule.wait_jitter) + ")");
  }
  // The dynamic code receives path_rule_response as the way to build an ordinary answer, so both
  // branches share one treatment of file, text and status.
  auto response = rule.dynamic
                      ? dynamic::render_answer(context, answer, rule, headers, path_rule_response)
                      : path_rule_response(rule, headers, context.uri_path);
  // A listed header that cannot be sent: say which, instead of dropping the connection.
  if (!response) return internal_error_response(std::move(response).take_error().message);
  if (config.general.cors == CorsMode::browser) {
    // Only what the answer carries: an error answer has no custom headers.
    context.exposed = custom_header_names(rule, headers);
    // Drops the names that the response does not carry, for example after a missing file turned
    // the answer into an error.
    std::erase_if(context.exposed, [&](const std::string& name) {
      return std::none_of(response->headers.begin(), response->headers.end(),
                          [&](const http::Header& header) { return header.first == name; });
    });
  }
  // Uses the same name and draw number as the jitter but a stream of its own, so adding a jitter
  // to a rule does not change which of its requests fail.
  auto seeded = dynamic::seeded_random(config, answer.text, answer.draw, dynamic::Stream::fault);
  // The number drawn lies in 0.0 up to but not including 1.0. A rate of 0.25 strikes for draws
  // below 0.25, about one request in four; 0.0 never strikes, and 1.0 strikes without drawing.
  if (rule.fault != RuleFault::none &&
      (rule.fault_rate >= 1.0 || std::uniform_real_distribution<double>(0.0, 1.0)(
                                     seeded ? *seeded : random_engine()) < rule.fault_rate)) {
    log_warn(target::server, "fault " + fault_name(rule.fault) + " on rule " + answer.text);
    response->fault = transport_fault(rule.fault);
  }
  // A fault already decides how the answer ends, so a faulted one is not throttled. `throttle` is
  // sure to be set here, because a stream without it returned at the top.
  if (rule.stream && response->fault == http::Fault::none) {
    throttle_response(*response, *rule.stream->throttle);
  }
  return response;
}

// An error answer of a template names the file its captures made: plain text, so that no
// browser renders a crafted path as a page.
Result<Response> answer_template_rule(RequestContext& context, Answer& answer) {
  // Wraps answer_rule and touches only an error answer that has a body and no content type yet.
  // Successful answers and typed errors pass through unchanged.
  auto response = answer_rule(context, answer);
  if (!response || response->status < 400 || response->body_view().empty()) return response;
  const auto& headers = response->headers;
  if (std::any_of(headers.begin(), headers.end(),
                  [](const http::Header& header) { return header.first == "content-type"; })) {
    return response;
  }
  response->headers.emplace_back("content-type", "text/plain; charset=utf-8");
  // Without this a browser may guess a type from the body and override the plain text above.
  response->headers.emplace_back("x-content-type-options", "nosniff");
  return response;
}

// For this builder and the next, `answer.text` is the list of methods that claim_request
// collected, not the name of a rule.
Result<Response> answer_not_allowed(RequestContext&, Answer& answer) {
  auto response = response_builder(405, nullptr, nullptr, {});
  if (response) response->headers.emplace_back("allow", answer.text);
  if (response) response->failure = "no rule for this method (allow: " + answer.text + ")";
  return response;
}

// OPTIONS to a table that neither answers it nor GET nor "*": what a browser's preflight needs.
Result<Response> answer_options(RequestContext&, Answer& answer) {
  auto response = response_builder(204, nullptr, nullptr, {});
  // OPTIONS is added by hand because the list cannot contain it: with a rule for OPTIONS in the
  // table, method_rule would have found that rule.
  if (response) response->headers.emplace_back("allow", answer.text + ", OPTIONS");
  return response;
}

Result<Response> answer_not_found(RequestContext&, Answer&) {
  return not_found_response();
}

// The rule of a request's exact query, when `queries` names it.
const QueryRule* query_rule(const std::vector<QueryRule>& queries, const http::RequestView& view) {
  // Compares the raw query byte for byte, without decoding or sorting it. The key "a=1&b=2" does
  // not match "b=2&a=1", and "q=a b" does not match "q=a%20b". The rule under the bare path
  // answers then.
  if (!view.has_query()) return nullptr;
  const std::string_view query = view.raw_query();
  // A binary search, valid because read_queries stores the queries in ascending order. lower_bound
  // gives the first entry not below the query, which may be a different one, so equality is tested
  // afterwards.
  const auto it =
      std::lower_bound(queries.begin(), queries.end(), query,
                       [](const QueryRule& q, std::string_view v) { return q.query < v; });
  return it != queries.end() && it->query == query ? &*it : nullptr;
}

// The rule of a method table for this method: its own, GET for HEAD and OPTIONS, then "*".
const MethodRule* method_rule(const std::vector<MethodRule>& methods, std::string_view method) {
  // Names are compared in their exact case. With rules for GET and "*", HEAD gets the GET rule and
  // DELETE gets "*"; without "*", DELETE gets null and the caller answers 405.
  const auto find = [&](std::string_view name) -> const MethodRule* {
    for (const auto& one : methods) {
      if (one.method == name) return &one;
    }
    return nullptr;
  };
  if (const auto* own = find(method)) return own;
  if (method == "HEAD" || method == "OPTIONS") {
    if (const auto* get = find("GET")) return get;
  }
  return find("*");
}

// Narrows the request down to one rule, by path, then method, then query, and fixes its wait. No
// file is read here: the claim carries the rule and the function that will build the answer. The
// rules belong to the shared configuration, so whatever depends on this request goes into the
// claim.
Claim claim_request(RequestContext& context) {
  const Config& config = context.state.config;
  if (!config.url.paths) return std::nullopt;
  const PathMap& paths = *config.url.paths;
  const PathTemplates* templates = config.url.templates.get();
  // Exact keys first, so every exact rule keeps its answer; a template key is never exact.
  auto it = paths.find(context.uri_path);
  std::optional<TemplateMatch> match;
  // A request may literally spell a template, such as "users/{id}", and so hit its key in the map.
  // That hit is discarded and the path matched like any other, since otherwise the rule would
  // answer without captures. A key from exact_paths keeps its hit.
  if (templates && (it == paths.end() || (!it->second.exact_key && is_path_template(it->first)))) {
    it = paths.end();
    match = templates->match(context.uri_path);
    // The index is built from keys of this same map, and the match names the template by that key,
    // so the rule is found by it.
    if (match) it = paths.find(*match->url_path);
  }
  if (it == paths.end()) return std::nullopt;
  const std::string& key = it->first;

  Claim claim(std::in_place);
  claim->origin = "rule";
  claim->wait = config.general.response_wait;
  const PathConfig* rule = &it->second;
  const std::string* method = nullptr;
  if (!rule->methods.empty()) {
    const MethodRule* one = method_rule(rule->methods, context.request.method);
    if (!one) {
      // The list for the allow header, such as "GET, POST". It travels in `text`, which has no
      // other use on this path, as the claim returns without a rule.
      for (const auto& m : rule->methods) {
        if (!claim->text.empty()) claim->text += ", ";
        claim->text += m.method;
      }
      claim->build = context.request.method == "OPTIONS" ? answer_options : answer_not_allowed;
      return claim;
    }
    rule = &one->rule;
    method = &one->method;
  }
  if (!rule->queries.empty()) {
    if (const QueryRule* own = query_rule(rule->queries, context.view)) {
      // The query's rule takes over completely. Nothing is merged from the outer rule, so code,
      // headers and waits are those of the inner one.
      rule = &own->rule;
    }
  }
  // Claimed with a 404 instead of being left alone, so no later source gets to answer the path.
  // The test comes after the method, so a method without a rule still gets its 405 or 204.
  if (match && match->unsafe) {
    claim->build = answer_not_found;
    return claim;
  }
  claim->rule = rule;
  claim->wait_more = rule->wait_more;
  claim->build = answer_rule;
  // The name, such as "users/{id} (GET)", is used in the log records and for the seeded draws. It
  // is built only for rules that need one of them, which spares the others the string.
  if (rule->wait_jitter || rule->fault != RuleFault::none || config.general.seed) {
    claim->text = key;
    if (method) claim->text += " (" + *method + ")";
  }
  // Needs the finished text, because draws are numbered by that name. The same number is used
  // again in answer_rule for the fault, so both belong to one request.
  claim->draw = dynamic::next_draw(config, claim->text);
  if (rule->wait_jitter) {
    auto seeded = dynamic::seeded_random(config, claim->text, claim->draw, dynamic::Stream::jitter);
    // Both ends are included: a wait_more of 100 with a jitter of 50 waits from 100 to 150
    // milliseconds. The sum is stored, and answer_rule subtracts the rule's own wait to log the
    // drawn part.
    claim->wait_more += std::uniform_int_distribution<std::uint64_t>(
        0, rule->wait_jitter)(seeded ? *seeded : random_engine());
  }
  // Copied because `match` ends with this function, while the dynamic code needs the captures when
  // it builds the answer.
  if (match && rule->dynamic) claim->captures = match->captures;

  // The request's own copy of the rule, made only when a pattern or a capture could change it.
  const bool query = config.url.query_patterns && config.url.query_patterns->count(key) &&
                     context.view.has_query();
  // A body pattern needs a body to look into; without one the rule keeps its file.
  const bool body =
      context.body && config.url.paths_patterns && config.url.paths_patterns->count(key);
  if (query || body || (match && !match->captures.empty())) {
    claim->own_rule = *rule;
    PathConfig& own = *claim->own_rule;
    // Method and query have been settled above, so the copy has no further use for the inner
    // rules.
    own.methods.clear();
    own.queries.clear();
    // The order sets the precedence: the body patterns run second and overwrite the file that a
    // query pattern may have set.
    if (query) apply_query_patterns(own, key, context.view.query(), *config.url.query_patterns);
    if (body) apply_body_patterns(own, key, *context.body, *config.url.paths_patterns);
    // Compared while the captures are still placeholders. After the substitution below, a
    // template's src would differ from the rule's and pass for a pattern's choice.
    if (own.src != rule->src) claim->origin = "pattern";
    if (match && names_no_file(*match, own)) {
      // The folder itself is no file of the rule: missing, as an unknown path is.
      claim->own_rule.reset();
      claim->rule = nullptr;
      // The claim no longer has a rule, so its extra wait goes too; the general wait remains, as
      // for an unknown path.
      claim->wait_more = 0;
      claim->build = answer_not_found;
      return claim;
    }
    if (match && !match->captures.empty()) {
      // With id = 7, "data/users/{id}.json" becomes "data/users/7.json". The file is looked for
      // when the answer is built, since it could not be checked when the configuration was read.
      if (own.src) own.src = substitute_captures(*own.src, match->captures);
      // A template reads its captures as request.params instead.
      const bool templated = own.dynamic && own.dynamic->templated;
      if (own.text && !templated) {
        own.text = substitute_captures(*own.text, match->captures, true);
      }
      // Replaces answer_rule, which it calls itself, because error texts can now contain parts of
      // the requested path.
      claim->build = answer_template_rule;
    }
  }
  // Sequences, scenarios and templates are built by their own code, around this build.
  if (rule->dynamic) claim->async_build = dynamic::answer_dynamic;
  return claim;
}

// Reads the three path sections into one map, in the order paths, raw_paths, exact_paths, so on
// the same final path the later section wins. The template index comes last, from the merged
// result.
Result<void> read_url(const toml::table& url, Config& config) {
  UrlConfig& u = config.url;
  if (const auto* node = url.get("paths")) {
    PathMap paths;
    if (auto r = read_rules(config, *node, "paths", false, paths); !r) return r;
    u.paths = std::move(paths);
  }
  if (const auto* node = url.get("paths_patterns")) {
    if (auto r = read_patterns(config, *node, "paths_jsonpath_patterns", u.paths_patterns); !r) {
      return r;
    }
  }
  if (const auto* node = url.get("query_patterns")) {
    if (auto r = read_patterns(config, *node, "query_patterns", u.query_patterns); !r) return r;
  }
  if (const auto* node = url.get("raw_paths")) {
    // Starts from a copy of the rules read so far and puts it back only after success, so a
    // failing section leaves `u.paths` untouched.
    PathMap paths = u.paths.value_or(PathMap{});
    if (auto r = read_rules(config, *node, "raw_paths", true, paths); !r) return r;
    u.paths = std::move(paths);
  }
  if (const auto* node = url.get("exact_paths")) {
    PathMap paths = u.paths.value_or(PathMap{});
    if (auto r = read_rules(config, *node, "exact_paths", true, paths, true); !r) return r;
    u.paths = std::move(paths);
  }
  if (u.paths) {
    auto templates = std::make_shared<PathTemplates>();
    for (const auto& [path, rule] : *u.paths) {
      // An exact key may look like a template without being one, and indexing it would make it
      // match other paths.
      if (!rule.exact_key && is_path_template(path)) templates->add(path);
    }
    // Left unset when there are no templates, which lets claim_request skip the matching.
    if (!templates->empty()) u.templates = std::move(templates);
  }
  return {};
}

// Reading accepts src and text side by side, and this pass refuses them. It visits plain rules,
// their queries, methods and the queries of methods, and labels each as the user would look for
// it: "path?query METHOD" for the innermost.
Result<void> check(const Config& config) {
  const auto& paths = config.url.paths;
  if (!paths) return {};
  // Ascending order, so that the same file always reports the same rule.
  std::vector<std::string> both;
  for (const auto& [path, rule] : *paths) {
    if (rule.src && rule.text) both.push_back(path);
    for (const auto& [query, one] : rule.queries) {
      if (one.src && one.text) both.push_back(path + "?" + query);
    }
    for (const auto& [method, one] : rule.methods) {
      if (one.src && one.text) both.push_back(path + " " + method);
      for (const auto& [query, q] : one.queries) {
        if (q.src && q.text) both.push_back(path + "?" + query + " " + method);
      }
    }
  }
  if (!both.empty()) {
    return make_error("can't define src and text on path: " +
                      *std::min_element(both.begin(), both.end()));
  }
  return {};
}

// Writes the rules between two dashed lines, at one place of the summary. Without rules it writes
// nothing, not even the lines.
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

constexpr KeyHelp url_keys[] = {
    {"url", "paths",
     "\"path\" = \"file.json\", or a table of src (a file), text, code, headers (names from "
     "[url.headers]), wait_more (milliseconds), wait_jitter, fault and fault_rate, queries; "
     "{ GET = ..., \"*\" = ... }: one rule per method; \"users/{id}\", \"files/*\": "
     "templates, {id} and {*} usable in src, text and pattern files; template = true: text or "
     "file is a template of the request ({{ request.params.id }}, {{#if}}, {{#each}}, "
     "{{#repeat}}); sequence = [answers], sequence_end = \"last\" | \"cycle\"; scenario, "
     "states = { state = answer }, to_state; events = \"file.jsonl\" or [ { data, event, id, "
     "after_ms } ]: server-sent events, with repeat (N | \"forever\"), retry, keep_open, "
     "drop_after; throttle = { bytes, every_ms }: a slow body; websocket = { on_open, replies = "
     "[ { match | match_json, send | send_file } ], echo, close_after }",
     true},
    {"url", "raw_paths", "the same, for paths from the root without path_prefix", true},
    {"url", "exact_paths", "as raw_paths, but {id} and * are plain characters", true},
    {"url", "paths_patterns",
     "\"path\".\"json.path\": \"=value\" = \"file.json\": a body whose json.path holds "
     "value is answered with that file",
     true},
    {"url", "query_patterns",
     "\"path\".param: \"=value\" = \"file.json\": the same for a query parameter (tried "
     "first; a matching body pattern wins)",
     true},
};

// Connects the rules to the server. read_url fills the maps that claim_request searches, and
// `serves` is false for an empty table, so an empty [url.paths] does not count as something to
// answer with.
const Entry path_rules{
    claim_request,
    {.general = {},
     .keys = url_keys,
     .read_url = read_url,
     .serves = [](const Config& config) { return config.url.paths && !config.url.paths->empty(); },
     .check = check,
     .summary = summary},
};

}  // namespace respondo::sources

namespace respondo {

// Lists the rules sorted by path, so that the output does not depend on the order of the map. Each
// rule is followed by the records of its queries, and each path by its patterns.
std::vector<std::string> Config::path_records() const {
  std::vector<std::string> records;
  if (!url.paths) return records;
  for (const auto* entry : sorted_entries(*url.paths)) {
    // With a table of methods the outer rule is an empty container, so only the inner rules get a
    // record.
    if (entry->second.methods.empty()) {
      records.push_back(sources::path_record(entry->first, nullptr, entry->second));
      for (const auto& [query, one] : entry->second.queries) {
        records.push_back(sources::path_record(entry->first + "?" + query, nullptr, one));
      }
    }
    for (const auto& [method, rule] : entry->second.methods) {
      records.push_back(sources::path_record(entry->first, &method, rule));
      for (const auto& [query, one] : rule.queries) {
        records.push_back(sources::path_record(entry->first + "?" + query, &method, one));
      }
    }
    for (const auto& [patterns_map, title] : {std::pair{&url.query_patterns, " query "},
                                              std::pair{&url.paths_patterns, " jsonpath "}}) {
      // Patterns are looked up by the paths that have a rule. Those of any other URL are not
      // listed, and claim_request does not consult them either, since it needs a rule first.
      if (!*patterns_map) continue;
      auto patterns = (*patterns_map)->find(entry->first);
      if (patterns != (*patterns_map)->end()) {
        records.push_back(sources::patterns_record(title, patterns->second));
      }
    }
  }
  return records;
}

}  // namespace respondo
