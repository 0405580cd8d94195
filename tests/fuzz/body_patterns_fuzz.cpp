// A JSON body, jsonpaths and pattern cases from the fuzz bytes. json_value_by_path follows the
// documented walk (checked against a plain reimplementation of it), pattern_value_text prints
// numbers as the JSON writer does, and apply_body_patterns picks the first matching case of the
// first jsonpath that matches, in the map's order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/sources/body_patterns.hpp"
#include "engine/json/json5.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using nlohmann::json;

// Reads a step as an array index: an optional single leading plus, then decimal digits only. "+2"
// and "02" both give 2, while "", "+", "-1" and "++1" give nothing.
std::optional<std::uint64_t> reference_index(std::string_view step) {
  if (!step.empty() && step.front() == '+') step.remove_prefix(1);
  if (step.empty()) return std::nullopt;
  std::uint64_t index = 0;
  for (char c : step) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a small,
    // valid-looking index. With index 1844674407370955161, a digit of 5 still fits and gives
    // UINT64_MAX; a digit of 6 is refused.
    if (index > (UINT64_MAX - digit) / 10) return std::nullopt;
    index = index * 10 + digit;
  }
  return index;
}

// Returns a pointer into value, not a copy, so value must outlive the result. Null means the path
// leads nowhere; a JSON null that was found comes back as a non-null pointer.
const json* reference_lookup(const json& value, std::string_view jsonpath) {
  std::vector<std::string_view> steps;
  // Splitting keeps empty steps: "a..b" gives "a", "" and "b", and an empty path gives one empty
  // step, which looks up the key "" in an object.
  for (std::size_t begin = 0;;) {
    const auto dot = jsonpath.find('.', begin);
    if (dot == std::string_view::npos) {
      steps.push_back(jsonpath.substr(begin));
      break;
    }
    steps.push_back(jsonpath.substr(begin, dot - begin));
    begin = dot + 1;
  }
  const json* current = &value;
  for (const auto step : steps) {
    if (current->is_object()) {
      const auto it = current->find(std::string(step));
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      const auto index = reference_index(step);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[static_cast<std::size_t>(*index)];
    } else if (current->is_number() || current->is_string()) {
      // A number or string ends the walk and the remaining steps are ignored, so "a.b.c" on {"a":
      // 5} finds 5. A boolean or null with steps left finds nothing.
      return current;
    } else {
      return nullptr;
    }
  }
  return current;
}

std::optional<std::string> reference_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // JSON has no infinity or NaN and dump would write them as null, so they are given no text at
  // all.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::nullopt;
  if (value.is_number()) return respondo::fuzz::js_exponents(value.dump());
  return std::nullopt;
}

// The replace handler keeps dump from throwing on invalid UTF-8, which matters because this runs
// on arbitrary input, including while a failure is being reported.
std::string show(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto body = respondo::json::parse_json5(in.ConsumeRandomLengthString(4096));
  if (!body) return 0;

  std::vector<std::string> jsonpaths;
  const int path_count = in.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < path_count; ++i) jsonpaths.push_back(in.ConsumeRandomLengthString(64));

  respondo::JsonpathPatterns cases_by_path;
  for (const auto& jsonpath : jsonpaths) {
    const json* found = respondo::find_json_value_by_path(*body, jsonpath);
    const json* expected = reference_lookup(*body, jsonpath);
    // Compares addresses, so both walks must reach the same node of the body; an equal value
    // elsewhere in it does not pass.
    FUZZ_CHECK(found == expected, "json_value_by_path walks differently",
               "path: " + jsonpath + "\nbody: " + show(*body) +
                   "\nfound: " + (found ? show(*found) : "nothing") +
                   "\nexpected: " + (expected ? show(*expected) : "nothing"));
    const auto copy = respondo::json_value_by_path(*body, jsonpath);
    FUZZ_CHECK(copy.has_value() == (found != nullptr) && (!copy || show(*copy) == show(*found)),
               "json_value_by_path and find_json_value_by_path differ", jsonpath);
    if (found) {
      const auto text = respondo::pattern_value_text(*found);
      const auto want = reference_text(*found);
      FUZZ_CHECK(text == want, "pattern_value_text is not the writer's text",
                 show(*found) + "\ngot: " + text.value_or("nothing") +
                     "\nexpected: " + want.value_or("nothing"));
    }
    // Cases: some from the bytes, and now and then the very text found, so that matches happen.
    auto& cases = cases_by_path[jsonpath];
    const int case_count = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < case_count; ++i) {
      std::string value = in.ConsumeRandomLengthString(16);
      // An object, array, boolean or null has no text, so the random value is kept for those.
      if (found && in.ConsumeBool()) value = reference_text(*found).value_or(value);
      cases.push_back(
          {value, "file-" + std::to_string(cases_by_path.size()) + "-" + std::to_string(i)});
    }
  }

  respondo::PatternMap patterns{{"/p", cases_by_path}};
  // The rule's own source stays expected when no case matches.
  std::optional<std::string> expected_src = "own.json";
  for (const auto& [jsonpath, cases] : patterns["/p"]) {
    const json* found = reference_lookup(*body, jsonpath);
    // A path that finds nothing, or a value without text, only passes the turn to the next
    // jsonpath.
    if (!found) continue;
    const auto text = reference_text(*found);
    if (!text) continue;
    bool matched = false;
    for (const auto& c : cases) {
      if (c.value == *text) {
        expected_src = c.data_src;
        matched = true;
        break;
      }
    }
    // The inner break leaves only the list of cases; this one stops later jsonpaths from replacing
    // the match.
    if (matched) break;
  }
  respondo::PathConfig rule;
  rule.src = "own.json";
  respondo::apply_body_patterns(rule, "/p", *body, patterns);
  FUZZ_CHECK(rule.src == expected_src, "apply_body_patterns picked another case",
             rule.src.value_or("none") + " instead of " + expected_src.value_or("none"));
  // This rule starts without a src, so any value afterwards must have come from the patterns of
  // "/p".
  respondo::PathConfig other;
  respondo::apply_body_patterns(other, "/q", *body, patterns);
  FUZZ_CHECK(!other.src, "patterns of another URL path applied");
  return 0;
}
