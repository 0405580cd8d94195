#include "engine/lib/config_check.hpp"

#include <exception>
#include <vector>

#include <toml++/toml.h>

#include "engine/core/config.hpp"
#include "engine/core/logger.hpp"
#include "engine/http/tls.hpp"

namespace respondo {
namespace {

// The texts a message names as places: "[table] key: " first, then `dotted.keys`, then
// [tables], in the order they appear.
std::vector<std::pair<std::string, std::string>> named_places(std::string_view message) {
  std::vector<std::pair<std::string, std::string>> places;  // table path, key in it (may be "")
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
  for (std::size_t at = 0; (at = message.find('`', at)) != std::string_view::npos;) {
    const auto end = message.find('`', at + 1);
    if (end == std::string_view::npos) break;
    places.emplace_back(std::string(message.substr(at + 1, end - at - 1)), "");
    at = end + 1;
  }
  for (std::size_t at = 0; (at = message.find('[', at)) != std::string_view::npos;) {
    const auto end = message.find(']', at + 1);
    if (end == std::string_view::npos) break;
    places.emplace_back(std::string(message.substr(at + 1, end - at - 1)), "");
    at = end + 1;
  }
  return places;
}

// Where the first place the message names is in the document; nothing when none is found.
const toml::node* named_node(const toml::table& doc, std::string_view message) {
  for (const auto& [table, key] : named_places(message)) {
    if (table.empty()) continue;
    // Rules name their table without the `url.` it sits in.
    const toml::node* node = doc.at_path(table).node();
    if (!node) node = doc.at_path("url." + table).node();
    if (node && !key.empty()) {
      const auto* inner = node->as_table();
      node = inner ? inner->get(key) : nullptr;
    }
    if (node && node->source().begin.line > 0) return node;
  }
  return nullptr;
}

std::optional<ConfigProblem> problem(std::string message, const toml::table* doc) {
  ConfigProblem found{std::move(message)};
  if (doc) {
    if (const toml::node* node = named_node(*doc, found.message)) {
      found.line = static_cast<int>(node->source().begin.line);
      found.column = static_cast<int>(node->source().begin.column);
    }
  }
  return found;
}

}  // namespace

std::optional<ConfigProblem> check_config(std::string_view text, const std::string& path) {
  // The load's records (summary, warnings) are not the log's: nothing was started.
  HeldLog held;
  HeldLog::Scope scope(held);
  try {
    toml::table doc;
    try {
      doc = toml::parse(text);
    } catch (const toml::parse_error& error) {
      auto loaded = Config::load_text(path, text);
      auto found = problem(loaded ? std::string(error.description()) : loaded.error(), nullptr);
      found->line = static_cast<int>(error.source().begin.line);
      found->column = static_cast<int>(error.source().begin.column);
      return found;
    }
    auto loaded = Config::load_text(path, text);
    if (!loaded) return problem(loaded.error(), &doc);
    if (const auto& tls = loaded->listener.tls; tls && !tls->self_signed) {
      auto server = http::load_tls_server(tls->cert, tls->key);
      if (!server) {
        auto found = problem(server.error(), &doc);
        if (found->line == 0) {
          if (const toml::node* node = doc.at_path("listener.tls").node()) {
            found->line = static_cast<int>(node->source().begin.line);
            found->column = static_cast<int>(node->source().begin.column);
          }
        }
        return found;
      }
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    return problem(path + ": " + error.what(), nullptr);
  }
}

}  // namespace respondo
