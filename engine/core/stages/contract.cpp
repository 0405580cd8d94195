// The OpenAPI description's contract: requests to a described operation are checked before any
// source answers them, and the answers of the sources against the response it describes.
#include "engine/core/request_log.hpp"
#include "engine/core/sources/openapi.hpp"
#include "engine/core/stages/stages.hpp"

namespace respondo::stages {

std::optional<Result<Response>> request_contract(RequestContext& context) {
  auto refusal = sources::openapi_request_check(context);
  if (!refusal) return std::nullopt;
  context.origin = "contract";
  log_request(context.uri_path, context.request, context.body,
              context.state.config.general.verbose);
  return Result<Response>(std::move(*refusal));
}

void answer_contract(RequestContext& context, Result<Response>& answer) {
  if (!context.from_source || !answer) return;
  context.contract = sources::openapi_answer_check(context, context.origin, *answer);
}

}  // namespace respondo::stages
