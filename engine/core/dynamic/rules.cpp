/*
 * Reads the keys that make a rule's answer dynamic, checks them, and supplies the repeatable
 * random numbers behind general.seed. While a rule is read, read_rule_key stores each key in the
 * rule's DynamicRule, and finish_rule then checks the keys against each other and compiles the
 * templates. Scenario and state names are matched later by check, which walks the whole config. At
 * request time next_draw numbers the request and seeded_random turns that number into a generator.
 * The dynamic_answers entry at the end hands the seed, the [scenarios] reader, the check and the
 * summary to the sources.
 */
#include "engine/core/dynamic/rules.hpp"

#include <algorithm>

#include "engine/core/dynamic/answer.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/lib/fd_io.hpp"

namespace respondo::dynamic {
namespace {

constexpr std::string_view counter_name = "counter";

// Turns a message prefix into a rule's name by cutting the ": " at its end: "[paths] cart: GET: "
// becomes "[paths] cart: GET". A prefix without that ending is kept whole.
std::string rule_name(const std::string& where) {
  std::string name = where;
  if (name.ends_with(": ")) name.resize(name.size() - 2);
  return name;
}

// Set only while the rule is read, when nothing else shares it yet.
DynamicRule& edit(PathConfig& rule, const std::string& where) {
  // The first dynamic key of a rule creates the DynamicRule; later keys find it and add to it. A
  // null `dynamic` therefore means that the rule has no dynamic part.
  if (!rule.dynamic) {
    auto made = std::make_shared<DynamicRule>();
    made->name = rule_name(where);
    rule.dynamic = std::move(made);
  }
  // The object was created non-const above and only the pointer adds const, so writing through the
  // cast is defined.
  return const_cast<DynamicRule&>(*rule.dynamic);
}

Result<std::string> string_key(const toml::node& value, const std::string& where,
                               std::string_view key) {
  const auto* s = value.as_string();
  // An empty name is refused because an empty `scenario` stands for "no scenario" in the checks
  // below.
  if (!s || s->get().empty()) {
    return make_error(where + std::string(key) + " must be a name, found " + toml_text(value));
  }
  return s->get();
}

// A templated text is JSON when it opens an object or an array.
Mode text_mode(std::string_view text) {
  // Leading blanks are skipped, so "\n  [1, 2]" is JSON. An empty or blank text is plain text.
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[') ? Mode::json
                                                                                       : Mode::text;
}

// The SplitMix64 step. Each operation can be reversed, so two different inputs never give the same
// output, and neighbouring inputs such as draws 4 and 5 end up far apart.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// general.seed = 42: a whole number.
Result<void> read_seed(const toml::node& value, Config& config, const std::string& file) {
  // Only a TOML integer passes: 42.0 and "42" are refused. 0 is a valid seed, so other code asks
  // whether the seed is set, not whether it is non-zero.
  const auto* i = value.as_integer();
  if (!i || i->get() < 0) {
    return make_error(file + ": `general.seed` is " + toml_text(value) +
                      ", expected a whole number (0 or more)");
  }
  config.general.seed = static_cast<std::uint64_t>(i->get());
  return {};
}

constexpr GeneralKey general_keys[] = {
    {"seed", read_seed,
     "seed = 42: random draws (random_int, random_pick, uuid, fake, wait_jitter, fault_rate) "
     "repeat from run to run"}};

constexpr KeyHelp keys[] = {
    {"scenarios", "NAME", "name = [\"state\", ...]: its states, the first where it starts"},
};

// [scenarios] checkout = ["cart", "paid", "shipped"]
Result<void> read_scenarios(const toml::table& doc, Config& config, const std::string& file) {
  // Made even when the file has no [scenarios], because the draw counts and the header templates
  // live in the same object.
  if (!config.dynamic) config.dynamic = std::make_shared<DynamicConfig>();
  const auto* node = doc.get("scenarios");
  if (!node) return {};
  const auto* table = node->as_table();
  if (!table) return make_error(file + ": Invalid [scenarios] section");
  for (auto&& [key, value] : *table) {
    const std::string name(key.str());
    // A plain name: clang 14 cannot capture a structured binding.
    const toml::node& node_value = value;
    // One message serves every way a scenario can be wrong: not a list, an empty list, an element
    // that is no name, or a name given twice.
    const auto fault = [&] {
      return make_error(file + ": [scenarios] " + name +
                        " must be a list of different state names, such as [\"cart\", \"paid\"], "
                        "found " +
                        toml_text(node_value));
    };
    const auto* array = value.as_array();
    if (!array || array->empty()) return fault();
    std::vector<std::string> states;
    for (const auto& element : *array) {
      const auto* s = element.as_string();
      if (!s || s->get().empty()) return fault();
      // States are looked up by name, so a second "paid" could not be told from the first.
      if (std::find(states.begin(), states.end(), s->get()) != states.end()) return fault();
      states.push_back(s->get());
    }
    // The order of the list is kept, since the first state is the starting one. emplace leaves an
    // entry already stored under this name as it is.
    config.dynamic->scenarios.emplace(name, std::move(states));
  }
  return {};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Declared ahead because check_dynamic and check_rule call each other: a rule's sequence and
// states hold rules too.
Result<void> check_rule(const Config& config, const PathConfig& rule);

Result<void> check_dynamic(const Config& config, const DynamicRule& d) {
  // The nested answers are checked first, so a fault inside one is reported before a fault in this
  // rule's own scenario.
  for (const auto& entry : d.sequence) {
    if (auto r = check_rule(config, entry); !r) return r;
  }
  for (const auto& [state, entry] : d.states) {
    if (auto r = check_rule(config, entry); !r) return r;
  }
  if (d.scenario.empty()) return {};
  const auto* scenarios = config.dynamic ? &config.dynamic->scenarios : nullptr;
  // Without a DynamicConfig the iterator is only a placeholder. The next line tests the pointer
  // first, so the placeholder is neither compared nor read.
  const auto it = scenarios ? scenarios->find(d.scenario) : decltype(scenarios->end()){};
  if (!scenarios || it == scenarios->end()) {
    return make_error(d.name + ": the scenario `" + d.scenario + "` is not in [scenarios]");
  }
  // This and the next lambda read `it`, so they may be called only after the scenario has been
  // found.
  const auto known = [&](const std::string& state) {
    return std::find(it->second.begin(), it->second.end(), state) != it->second.end();
  };
  const auto unknown = [&](const std::string& state) {
    return make_error(d.name + ": the scenario `" + d.scenario + "` has no state `" + state +
                      "` (its states: " + joined(it->second) + ")");
  };
  // The rule need not answer for each state of the scenario, but each state it names must exist.
  // With cart, paid and shipped, `states = { paid = ... }` passes and `states = { payed = ... }`
  // fails.
  for (const auto& [state, entry] : d.states) {
    if (!known(state)) return unknown(state);
  }
  if (d.to_state && !known(*d.to_state)) return unknown(*d.to_state);
  return {};
}

// Follows a rule into its own dynamic part, its methods and its queries, and stops at the first
// fault.
Result<void> check_rule(const Config& config, const PathConfig& rule) {
  if (rule.dynamic) {
    if (auto r = check_dynamic(config, *rule.dynamic); !r) return r;
  }
  for (const auto& m : rule.methods) {
    if (auto r = check_rule(config, m.rule); !r) return r;
  }
  for (const auto& q : rule.queries) {
    if (auto r = check_rule(config, q.rule); !r) return r;
  }
  return {};
}

// Names of scenarios are matched here and not in read_rule_key, which is given no config to look
// them up in.
Result<void> check(const Config& config) {
  if (!config.url.paths) return {};
  // Ascending order, so that the same file always reports the same rule.
  for (const auto* entry : sorted_entries(*config.url.paths)) {
    if (auto r = check_rule(config, entry->second); !r) return r;
  }
  return {};
}

void summary(const Config& config, SummaryPlace place, std::vector<std::string>& records) {
  // Adds its record at one place only, so calls for other places do not repeat it. A seed of 42
  // gives "[seed] 42".
  if (place == SummaryPlace::first && config.general.seed) {
    records.push_back("[seed] " + std::to_string(*config.general.seed));
  }
}

Claim never(RequestContext&) {
  return std::nullopt;
}

}  // namespace

// An answer of a templated rule's sequence or states, made a template unless it already is.
Result<void> inherit_template(const Config& config, const std::string& where, PathConfig& entry) {
  // An entry already marked is not compiled a second time. `template = false` on an entry sets no
  // mark, so such an entry still takes over the template setting of its parent.
  if (entry.dynamic && entry.dynamic->templated) return {};
  edit(entry, where).templated = true;
  return finish_rule(config, where, false, entry);
}

// Keep this list in step with read_rule_key. That function tests for the other five names and
// reads whatever is left as `states`, so a name added only here would be read as a table of
// states.
bool is_rule_key(std::string_view name) {
  return name == "template" || name == "sequence" || name == "sequence_end" || name == "scenario" ||
         name == "states" || name == "to_state";
}

Result<void> read_rule_key(std::string_view name, const toml::node& value, const std::string& where,
                           PathConfig& rule, const ReadEntry& read_entry) {
  if (name == "template") {
    const auto* b = value.as_boolean();
    if (!b) return make_error(where + "template must be true or false, found " + toml_text(value));
    // `template = false` creates nothing, so a rule with no other dynamic key stays a plain one.
    if (b->get()) edit(rule, where).templated = true;
    return {};
  }
  if (name == "sequence") {
    const auto* array = value.as_array();
    if (!array || array->empty()) {
      return make_error(where +
                        "sequence must be a list of answers (file names or rule tables), "
                        "found " +
                        toml_text(value));
    }
    // Collected on the side and moved into the rule at the end, so a fault in a later entry leaves
    // the rule without half a sequence.
    std::vector<PathConfig> entries;
    for (std::size_t i = 0; i < array->size(); ++i) {
      const std::string at = where + "sequence[" + std::to_string(i) + "]: ";
      PathConfig entry;
      if (auto r = read_entry(*array->get(i), at, entry); !r) return r;
      // An entry may have a dynamic part of its own, for instance from `template = true`; only one
      // that needs the state store is refused.
      if (entry.dynamic && entry.dynamic->stateful()) {
        return make_error(at + "an answer of a sequence cannot hold a sequence or a scenario");
      }
      if (!entry.methods.empty() || !entry.queries.empty()) {
        return make_error(at + "an answer of a sequence cannot hold methods or queries");
      }
      entries.push_back(std::move(entry));
    }
    edit(rule, where).sequence = std::move(entries);
    return {};
  }
  if (name == "sequence_end") {
    const auto* s = value.as_string();
    if (!s || (s->get() != "last" && s->get() != "cycle")) {
      return make_error(where + "sequence_end must be \"last\" or \"cycle\", found " +
                        toml_text(value));
    }
    edit(rule, where).cycle = s->get() == "cycle";
    return {};
  }
  if (name == "scenario") {
    auto s = string_key(value, where, "scenario");
    if (!s) return std::move(s).take_error();
    edit(rule, where).scenario = std::move(*s);
    return {};
  }
  if (name == "to_state") {
    auto s = string_key(value, where, "to_state");
    if (!s) return std::move(s).take_error();
    edit(rule, where).to_state = std::move(*s);
    return {};
  }
  // states = { paid = "cart-paid.json", shipped = { code = 410 } }
  const auto* table = value.as_table();
  if (!table) {
    return make_error(where + "states must be a table of states and answers, such as " +
                      "{ paid = \"cart-paid.json\" }, found " + toml_text(value));
  }
  // Names cannot repeat here, since TOML refuses a key that is defined twice in one table.
  std::vector<std::pair<std::string, PathConfig>> states;
  for (auto&& [key, one] : *table) {
    const std::string at = where + "states." + std::string(key.str()) + ": ";
    PathConfig entry;
    if (auto r = read_entry(one, at, entry); !r) return r;
    if (entry.dynamic && entry.dynamic->stateful()) {
      return make_error(at + "the answer of a state cannot hold a sequence or a scenario");
    }
    states.emplace_back(std::string(key.str()), std::move(entry));
  }
  edit(rule, where).states = std::move(states);
  return {};
}

Result<void> finish_rule(const Config& config, const std::string& where, bool src_by_captures,
                         PathConfig& rule) {
  // Comes before the test of rule.dynamic, because a rule without any dynamic key becomes dynamic
  // by listing a templated header. The header templates must already be in the config; an id not
  // found among them is passed over.
  if (rule.headers && config.dynamic) {
    for (const auto& id : *rule.headers) {
      const auto it = config.dynamic->header_templates.find(id);
      if (it == config.dynamic->header_templates.end()) continue;
      DynamicRule& d = edit(rule, where);
      d.templated_headers = true;
      // Once set, `counts` stays set: one template that calls counter() is enough, whether it is a
      // header, the text or the file.
      d.counts = d.counts || it->second->mentions(counter_name);
    }
  }
  if (!rule.dynamic) return {};
  DynamicRule& d = edit(rule, where);
  // edit names only a DynamicRule that it creates itself, so the name is set again from this
  // call's prefix.
  d.name = rule_name(where);
  if (!d.sequence.empty() && (rule.src || rule.text)) {
    return make_error(where +
                      "a sequence answers instead of src and text: give each of its "
                      "answers its own");
  }
  if (d.sequence.empty() && d.cycle) return make_error(where + "sequence_end needs a sequence");
  if (d.scenario.empty() && (!d.states.empty() || d.to_state)) {
    return make_error(where + "states and to_state need a scenario");
  }
  if (d.templated) {
    // The answers of its sequence and states are templates too.
    for (std::size_t i = 0; i < d.sequence.size(); ++i) {
      // The same prefix as in read_rule_key, so messages about an entry name it alike in both
      // steps.
      const std::string at = where + "sequence[" + std::to_string(i) + "]: ";
      if (auto r = inherit_template(config, at, d.sequence[i]); !r) return r;
    }
    for (auto& [state, entry] : d.states) {
      if (auto r = inherit_template(config, where + "states." + state + ": ", entry); !r) return r;
    }
  }
  if (d.templated && rule.text) {
    auto compiled = compile_template(*rule.text, d.name + ": text", text_mode(*rule.text));
    if (!compiled) return std::move(compiled).take_error();
    d.text = std::move(*compiled);
    d.counts = d.counts || d.text->mentions(counter_name);
  }
  // With src_by_captures the file is not read here, so neither its faults nor its use of counter()
  // are known from this step.
  if (d.templated && rule.src && !src_by_captures) {
    auto bytes = read_regular_file(*rule.src);
    if (!bytes) return make_error(*rule.src + ": failed to read file - " + bytes.error());
    // The compiled file is not stored in the rule. This step finds faults at the load and learns
    // whether the file calls counter().
    auto compiled = file_template(*rule.src, *bytes);
    if (!compiled) return std::move(compiled).take_error();
    d.counts = d.counts || (*compiled)->mentions(counter_name);
  }
  return {};
}

// The marks add up in a fixed order. A scenario with both kinds of key reads " (scenario checkout,
// answers for cart, paid -> shipped)".
std::string summary_marks(const DynamicRule& rule) {
  std::string out;
  if (rule.templated) out += " (template)";
  if (!rule.sequence.empty()) {
    out +=
        " (sequence of " + std::to_string(rule.sequence.size()) + (rule.cycle ? ", cycle)" : ")");
  }
  if (!rule.scenario.empty()) {
    out += " (scenario " + rule.scenario;
    for (std::size_t i = 0; i < rule.states.size(); ++i) {
      out += (i == 0 ? ", answers for " : ", ") + rule.states[i].first;
    }
    if (rule.to_state) out += " -> " + *rule.to_state;
    out += ")";
  }
  return out;
}

// The result depends only on the seed, the rule's name, the draw number and the stream, so the
// same four give the same numbers in each run.
std::optional<std::mt19937_64> seeded_random(const Config& config, std::string_view rule,
                                             std::uint64_t draw, Stream stream) {
  if (!config.general.seed) return std::nullopt;
  std::uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a of the rule's name
  // Hashed by hand because std::hash may differ between standard libraries. The cast matters too:
  // where char is signed, a byte above 0x7F would otherwise set the upper bits.
  for (char c : rule) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  // Each part is mixed before the next is added. With a plain XOR, seed 1 with draw 2 and seed 2
  // with draw 1 would both give 3 and share their numbers.
  const std::uint64_t s =
      mix(mix(mix(*config.general.seed) ^ h) ^ draw) ^ static_cast<std::uint64_t>(stream);
  return std::mt19937_64(mix(s));
}

// Draws count from 0 for each rule apart, so requests to one rule do not shift the numbers of
// another. The config is const, but the counter behind its pointer changes, under a mutex of its
// own.
std::uint64_t next_draw(const Config& config, const std::string& rule) {
  if (!config.general.seed || !config.dynamic) return 0;
  return config.dynamic->draws.next(rule);
}

}  // namespace respondo::dynamic

namespace respondo::sources {

// Answers nothing itself: the keys of dynamic answers, read and checked with the others.
const Entry dynamic_answers{
    dynamic::never,
    {.general = dynamic::general_keys,
     .keys = dynamic::keys,
     .check = dynamic::check,
     .summary = dynamic::summary,
     .read_root = dynamic::read_scenarios},
};

}  // namespace respondo::sources
