/*
 * Turns an API description into a form that can be asked by URL path and method. load_openapi
 * reads the description and builds an OperationIndex over it; a request then finds its path's
 * operations there, and operation_for picks one by method. The index points into the description,
 * so the two must be kept together.
 */
#include "engine/core/sources/openapi_config.hpp"

#include <chrono>

#include "engine/core/logger.hpp"
#include "engine/core/server.hpp"
#include "engine/core/sources/configure.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo {

// Paths are normalized with the prefix in front. Operations that share a path, such as its GET and
// its POST, gather in one list in description order.
OperationIndex::OperationIndex(const openapi::Description& description) {
  for (const auto& operation : description.operations) {
    const std::string path = normalize_uri_path(description.prefix + operation.path);
    if (is_path_template(path)) {
      auto [it, added] = templated_.try_emplace(path);
      // A template is added once, however many methods it has.
      if (added) templates_.add(path);
      it->second.push_back(&operation);
    } else {
      exact_[path].push_back(&operation);
    }
  }
}

// Exact paths win over templates: "users/me" beats "users/{id}".
std::optional<OperationIndex::Found> OperationIndex::find(const std::string& uri_path) const {
  if (auto it = exact_.find(uri_path); it != exact_.end()) return Found{&it->second, {}};
  if (templates_.empty()) return std::nullopt;
  auto match = templates_.match(uri_path);
  if (!match) return std::nullopt;
  auto it = templated_.find(*match->url_path);
  if (it == templated_.end()) return std::nullopt;
  return Found{&it->second, std::move(match->captures)};
}

const openapi::Operation* operation_for(const OperationIndex::Operations& operations,
                                        const std::string& method) {
  for (const auto* operation : operations) {
    if (operation->method == method) return operation;
  }
  // Reached only when HEAD has no operation of its own.
  if (method == "HEAD") return operation_for(operations, "GET");
  return nullptr;
}

Result<std::shared_ptr<const OpenApiConfig>> load_openapi(const std::string& spec,
                                                          const std::string& path,
                                                          ContractMode validate) {
  const auto started = std::chrono::steady_clock::now();
  auto description = openapi::load_description(path, spec);
  if (!description) return make_error("[openapi] " + description.error());
  auto config = std::make_shared<OpenApiConfig>();
  config->spec = spec;
  config->validate = validate;
  config->index = std::make_shared<OperationIndex>(**description);
  // Moves the pointer, not the description, so the index's pointers stay valid.
  config->description = std::move(*description);
  const auto& notes = config->description->notes;
  if (!notes.empty()) {
    std::string list;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      // Three notes read "a, b and c".
      list += (i == 0 ? "" : i + 1 == notes.size() ? " and " : ", ") + notes[i];
    }
    log_info(target::config,
             "[openapi] " + spec + ": " + list + " are not answered here (ignored)");
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  // Only a slow load is worth a record.
  if (millis >= 1000) {
    log_info(target::config, "[openapi] " + spec + " read in " + std::to_string(millis) + " ms");
  }
  return std::shared_ptr<const OpenApiConfig>(std::move(config));
}

}  // namespace respondo
