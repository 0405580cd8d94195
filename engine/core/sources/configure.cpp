/*
 * Renders configuration values and keys as text for messages, forcing tables at every depth onto
 * one line before they are formatted.
 */
#include "engine/core/sources/configure.hpp"

#include <sstream>

namespace respondo {
namespace {

// Changes the nodes in place and descends into arrays as well, because a table can sit inside one.
void make_inline(toml::node& node) {
  if (auto* table = node.as_table()) {
    table->is_inline(true);
    for (auto&& [key, value] : *table) make_inline(value);
  } else if (auto* array = node.as_array()) {
    for (auto& value : *array) make_inline(value);
  }
}

}  // namespace

// Double-quoted strings, decimal integers, tables written inline.
std::string toml_text(const toml::node& node) {
  constexpr auto flags =
      toml::format_flags::relaxed_float_precision | toml::format_flags::allow_unicode_strings;
  std::ostringstream out;
  if (const auto* table = node.as_table()) {
    // The node is const and make_inline sets flags on what it is given, so it works on a copy and
    // the loaded document keeps its layout.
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

std::string key_text(const toml::key& key) {
  return std::string(key.str());
}

}  // namespace respondo
