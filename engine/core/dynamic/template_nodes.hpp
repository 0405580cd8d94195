// The tree the template compiler builds, and what its files share (template.cpp, which compiles
// and renders; template_canonical.cpp, which makes a JSON template canonical once).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/dynamic/template.hpp"

namespace respondo::dynamic {

// Where an expression stands, which decides how its value is written.
enum class Place : std::uint8_t { text, html, json_value, json_string, json5_string };

struct Template::Node {
  enum class Kind : std::uint8_t { literal, value, when, each, repeat };
  Kind kind = Kind::literal;
  Place place = Place::text;
  std::string text;                                // a literal
  std::shared_ptr<const script::Program> program;  // the expression, condition, list or count
  std::string variable;                            // of a loop
  std::string where;                               // "name: line L, position C" of a block
  std::size_t line = 1, column = 1;                // where the expression begins
  std::vector<Node> body;
  std::vector<Node> otherwise;  // of `{{else}}`
};

namespace detail {

inline constexpr std::size_t max_result_bytes = std::size_t{64} << 20;

// Text as a template writes it: strings and characters as they are, `()` as nothing, arrays and
// maps as JSON.
std::string text_of(const script::Value& value);

// The expression's value; its error placed in the template.
Result<script::Value> evaluate_node(
    const Template::Node& node, const std::string& name,
    const std::vector<std::pair<std::string, script::Value>>& variables,
    std::span<const script::HostFunction> functions);

}  // namespace detail
}  // namespace respondo::dynamic
