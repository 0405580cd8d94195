// [collections]: REST resources that remember what clients write. Asked after the path rules,
// so a rule or template for the same path wins; reads answer from the parsed copy at once,
// writes wait for the state store.

#include "engine/core/collections/answers.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo::sources {
namespace {

Claim claim_request(RequestContext& context) {
  const auto& config = context.state.config.collections;
  if (!config || !context.state.collections) return std::nullopt;
  if (!collections::match_target(*config, context.uri_path)) return std::nullopt;
  Claim claim(std::in_place);
  claim->origin = "collection";
  claim->wait = context.state.config.general.response_wait;
  const std::string& method = context.request.method;
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") {
    claim->build = collections::read_answer;
  } else {
    claim->async_build = collections::write_answer;
  }
  return claim;
}

}  // namespace

constexpr KeyHelp keys[] = {
    {"collections", "NAME",
     "\"users\" = \"users.json\", or { seed, id, id_kind = \"number\" | "
     "\"uuid\", belongs_to = { user = \"users\" }, singular }: a REST resource at "
     "/PREFIX/NAME that keeps what clients write"},
    {"state", "path",
     "path = \"respondo-state.sqlite3\": keep the state (collections) in this "
     "file, relative to the configuration file; absent: in memory"},
};

const Entry collections{
    claim_request,
    {.general = {},
     .keys = keys,
     .serves =
         [](const Config& config) {
           return config.collections && !config.collections->list.empty();
         },
     .check = collections::check,
     .summary = collections::summary,
     .read_root = collections::read_config},
};

}  // namespace respondo::sources
