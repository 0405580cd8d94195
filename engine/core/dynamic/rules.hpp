// Dynamic answers of url.paths rules: `template = true`, `sequence`, `scenario` with `states`
// and `to_state`, and general.seed. The rules' reader asks here for these keys; the answers
// are built in answer.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "engine/core/config.hpp"
#include "engine/core/dynamic/template.hpp"

namespace respondo {

struct DynamicRule {
  std::string name;  // as messages and the state store name the rule: "[paths] cart: GET"
  bool templated = false;
  std::shared_ptr<const dynamic::Template> text;  // a templated `text`, compiled
  bool templated_headers = false;  // lists a url.headers entry with `template = true`
  std::vector<PathConfig> sequence;
  bool cycle = false;  // sequence_end = "cycle"
  std::string scenario;
  std::vector<std::pair<std::string, PathConfig>> states;
  std::optional<std::string> to_state;
  // Its templates (as compiled at the load) call counter(): built inside a store transaction.
  bool counts = false;

  // Whether an answer needs the state store before it is built.
  bool stateful() const { return !sequence.empty() || !scenario.empty(); }
};

// How many requests each rule has had, for general.seed.
class DrawCounts {
 public:
  std::uint64_t next(const std::string& rule) {
    std::lock_guard lock(mutex_);
    return counts_[rule]++;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> counts_;
};

struct DynamicConfig {
  // [scenarios]: name -> its states, the first where it starts.
  std::map<std::string, std::vector<std::string>, std::less<>> scenarios;
  // url.headers entries with `template = true`: their values, compiled.
  std::unordered_map<std::string, std::shared_ptr<const dynamic::Template>> header_templates;
  DrawCounts draws;
};

}  // namespace respondo

namespace respondo::dynamic {

// Reads a sequence's entry or a state's answer: a file name or a rule table.
using ReadEntry =
    std::function<Result<void>(const toml::node& value, const std::string& where, PathConfig&)>;

bool is_rule_key(std::string_view name);
Result<void> read_rule_key(std::string_view name, const toml::node& value, const std::string& where,
                           PathConfig& rule, const ReadEntry& read_entry);
// After the rule's table is read: its templates compiled (a template that does not compile ends
// the load), its keys checked against each other.
Result<void> finish_rule(const Config& config, const std::string& where, bool src_by_captures,
                         PathConfig& rule);

// What the summary adds to the rule's line: " (template)", " (sequence of 3, cycle)",
// " (scenario checkout, answers for paid, shipped)", " (scenario checkout -> paid)".
std::string summary_marks(const DynamicRule& rule);

// Streams of draws of one request, each its own, so that adding one never shifts another.
enum class Stream : std::uint64_t { jitter = 1, fault = 2, render = 3 };
// With general.seed: the draws of this request to this rule; else nothing.
std::optional<std::mt19937_64> seeded_random(const Config& config, std::string_view rule,
                                             std::uint64_t draw, Stream stream);
// The next request count of a rule; 0 without a seed.
std::uint64_t next_draw(const Config& config, const std::string& rule);

}  // namespace respondo::dynamic
