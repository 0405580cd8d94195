// [openapi]: an API description answered after the rules, and its contract held to requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/sources/path_templates.hpp"
#include "engine/openapi/description.hpp"

namespace respondo {

// enforce: a request that breaks the contract is refused; warn: answered, with a WARN record
// per failure; off: not checked.
enum class ContractMode { enforce, warn, off };

// The described operations by URL path: exact paths, and templates through the rules' index.
class OperationIndex {
 public:
  using Operations = std::vector<const openapi::Operation*>;
  struct Found {
    const Operations* operations = nullptr;
    std::vector<std::pair<std::string, std::string>> captures;
  };

  explicit OperationIndex(const openapi::Description& description);
  std::optional<Found> find(const std::string& uri_path) const;

 private:
  std::unordered_map<std::string, Operations> exact_;
  std::unordered_map<std::string, Operations> templated_;
  PathTemplates templates_;
};

struct OpenApiConfig {
  std::string spec;  // as written
  ContractMode validate = ContractMode::enforce;
  std::shared_ptr<const openapi::Description> description;
  std::shared_ptr<const OperationIndex> index;
};

// Loads the description at `path` (`spec` as messages name it) and indexes it.
Result<std::shared_ptr<const OpenApiConfig>> load_openapi(const std::string& spec,
                                                          const std::string& path,
                                                          ContractMode validate);

// The operation of the request's method among a path's ("HEAD" falls back to "GET").
const openapi::Operation* operation_for(const OperationIndex::Operations& operations,
                                        const std::string& method);

}  // namespace respondo
