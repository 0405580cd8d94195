/*
 * Finds the position in a TOML document that an error message is about, using nothing but the
 * message's text. named_places extracts candidate names from the brackets and backticks,
 * named_node tries them in order against the document, and location_line formats the position of
 * the node found. No state is kept between calls. The node returned belongs to the document, which
 * must outlive its use.
 */
#include "engine/core/config_places.hpp"

#include <utility>
#include <vector>

namespace respondo {
namespace {

// The texts a message names as places: "[table] key: " first, then `dotted.keys`, then
// [tables], in the order they appear.
std::vector<std::pair<std::string, std::string>> named_places(std::string_view message) {
  std::vector<std::pair<std::string, std::string>> places;  // table path, key in it (may be "")
  // "[headers] token: `key` is missing" gives ("headers", "token") here, then ("key", "") and
  // ("headers", "") from the loops below. The keyed pair goes first because it is the most
  // precise.
  if (const auto open = message.find('['); open != std::string_view::npos) {
    const auto close = message.find("] ", open);
    if (close != std::string_view::npos) {
      const auto colon = message.find(": ", close + 2);
      if (colon != std::string_view::npos) {
        places.emplace_back(std::string(message.substr(open + 1, close - open - 1)),
                            std::string(message.substr(close + 2, colon - close - 2)));
      }
    }
  }
  // Takes backticks in pairs and continues after the closing one; an unpaired last one ends the
  // scan.
  for (std::size_t at = 0; (at = message.find('`', at)) != std::string_view::npos;) {
    const auto end = message.find('`', at + 1);
    if (end == std::string_view::npos) break;
    places.emplace_back(std::string(message.substr(at + 1, end - at - 1)), "");
    at = end + 1;
  }
  // The table from the first step is added again without its key, so the table's own position
  // serves when the key is not found.
  for (std::size_t at = 0; (at = message.find('[', at)) != std::string_view::npos;) {
    const auto end = message.find(']', at + 1);
    if (end == std::string_view::npos) break;
    places.emplace_back(std::string(message.substr(at + 1, end - at - 1)), "");
    at = end + 1;
  }
  return places;
}

}  // namespace

const toml::node* named_node(const toml::table& doc, std::string_view message) {
  for (const auto& [table, key] : named_places(message)) {
    if (table.empty()) continue;
    // Rules name their table without the `url.` it sits in.
    const toml::node* node = doc.at_path(table).node();
    if (!node) node = doc.at_path("url." + table).node();
    // The key is looked up literally, not through at_path, which would split a key holding dots
    // into several steps.
    if (node && !key.empty()) {
      const auto* inner = node->as_table();
      node = inner ? inner->get(key) : nullptr;
    }
    // A node without a known line is passed over, so a later candidate can still supply a
    // position.
    if (node && node->source().begin.line > 0) return node;
  }
  return nullptr;
}

std::string location_line(const std::string& file, const toml::source_region& where) {
  // Lines count from 1 in toml++, so 0 means that the position is unknown.
  if (where.begin.line == 0) return {};
  return "\n  at " + file + ":" + std::to_string(where.begin.line) + ":" +
         std::to_string(where.begin.column);
}

}  // namespace respondo
