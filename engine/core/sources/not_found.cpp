// The last source: a request nothing else claims gets 404, logged and delayed like a rule's.

#include "engine/core/sources/sources.hpp"

namespace respondo::sources {
namespace {

Claim claim_request(RequestContext& context) {
  Claim claim(std::in_place);
  claim->origin = "not_found";
  claim->wait = context.state.config.general.response_wait;
  claim->build = [](RequestContext&, Answer&) -> Result<Response> { return not_found_response(); };
  return claim;
}

}  // namespace

const Entry not_found{claim_request, {}};

}  // namespace respondo::sources
