// general.always: one fixed JSON answer for every request, after general.response_wait.

#include "engine/core/sources/sources.hpp"

namespace respondo::sources {

Claim always(RequestContext& context) {
  const GeneralConfig& general = context.state.config.general;
  if (!general.always) return std::nullopt;
  Claim claim(std::in_place);
  claim->log = Answer::Log::without_body;
  claim->wait = general.response_wait;
  claim->build = [](RequestContext& context, Answer&) {
    return json_response_builder(200, nullptr, nullptr, *context.state.config.general.always);
  };
  return claim;
}

}  // namespace respondo::sources
