#include "engine/lib/config_check.hpp"

#include <exception>
#include <vector>

#include <toml++/toml.h>

#include "engine/core/config.hpp"
#include "engine/core/config_places.hpp"
#include "engine/core/logger.hpp"
#include "engine/http/tls.hpp"

namespace respondo {
namespace {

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
